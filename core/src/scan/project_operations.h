#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scan/discovery_engine.h"
#include "store/clip_record.h"

namespace quintrel::scan {

// The core's project-level scan operations. Each runs under the project's busy lock (ScanService),
// reports progress there, stops with "scan cancelled" when cancelled, and writes its results to the
// project's store before it answers.
//
// Stored project facts (ProjectStore meta): "kind" ("legacy", "image", "raw_device", "mounted",
// "image_live"), "source_path", "intent" (scoped projects), "phase" ("discovery_pending" after discovery,
// "completed" once the results are final), "filesystem", "fingerprint", "trust_state", "trust_detail",
// "trust_live". Mounted-drive projects keep clips whose extents are offsets inside the clip's own file, found
// by its sourcePath below the mount point.

inline constexpr const char* kScopedPrefix = "@scope-";
inline constexpr const char* kRawSelectionRequired = "scoped_raw_fresh_selection_required";

// Throws "Unsupported scoped project ID" for an id that starts "@scope-" without the v1 form.
void requireSupportedProjectId(const std::string& projectId);
bool isScopedProjectId(const std::string& projectId);

// Discovery of an image file or raw device; scoped projects keep only what their intent asks for.
std::vector<store::ClipRecord> runDiscovery(const std::string& imagePath, const std::string& projectId,
                                            bool scoped, const DiscoveryOptions& options = {});

struct SalvageProgress {
    int64_t phase = 3;  // 3: checking and recovering; 4: final checks
    int64_t done = 0;
    int64_t total = 0;
};

struct FinishOptions {
    // What the proofs of the clips at risk may decode, all of them together; the clips left when it
    // runs out are not proven yet (pending, marked for the next finish), and their reasons and the
    // metadata trust say so. It leaves room for a large drive's own clips: it stops hostile sets,
    // not real ones.
    uint64_t proofPixels = 5'000'000'000'000;
    // A safety net against a hang, per clip, not a budget: a clip it stops is not proven yet.
    std::chrono::milliseconds proofTimeLimit{std::chrono::minutes(10)};
    // Proofs run at once (0: one per core); what a finish finds does not depend on it.
    unsigned threads = 0;
};

// The clips at risk that a discovery proved while its listing read on, and how many of them the
// finish after it took without proving them again.
struct ListingProofCounts {
    uint64_t provenDuringListing = 0;
    uint64_t takenByFinish = 0;
};
ListingProofCounts listingProofCounts(const std::string& projectId);

// For tests and benchmarks: whether discoveries prove clips at risk while they list, a call made
// on the listing's thread as it queues one for its proof, and one made as each of those proofs
// starts (on the proof's thread).
struct ListingProofSettings {
    bool enabled = true;
    std::function<void(const std::string& projectId)> onHandedOver;
    std::function<void(const std::string& projectId)> onProofStarted;
    std::function<void(const std::string& projectId)> onProofEnded;
};
void setListingProofSettings(ListingProofSettings settings);

// Completes the project's results: the proof of the clips at risk, a disposition for every clip and
// the phase "completed". imagePath nullopt uses the source the project was scanned from.
// progress answers false to stop early (a closed stream), which counts as a cancellation.
std::vector<store::ClipRecord> runFinish(const std::optional<std::string>& imagePath,
                                         const std::string& projectId, bool scoped,
                                         const std::function<bool(const SalvageProgress&)>& progress,
                                         const FinishOptions& options = {});

// The live clips of an image read through its file system, or of a mounted drive.
std::vector<store::ClipRecord> runImageLiveScan(const std::string& imagePath, const std::string& projectId);
std::vector<store::ClipRecord> runMountedDriveScan(const std::string& mountPath,
                                                   const std::string& projectId);

// Creates a scoped project and answers its id. A raw device needs the selection authority that
// this process's drive listing issued for it, unchanged since: else "scoped_raw_fresh_selection_required".
// Raw-device projects are scanned only through the hold of an admitted visit.
std::string createScopedProject(const std::string& name, const std::string& sourcePath,
                                const std::string& intent, const std::string& kind,
                                const std::optional<std::string>& selectionAuthority);
std::string scopedIntent(const std::string& projectId);

// True when the project's stored layouts can be used with the source as it is now.
bool reconcileLayouts(const std::string& imagePath, const std::string& projectId);

TrustVerdict storedTrust(const std::string& projectId);

// Small questions about sources and failures; they never throw.
std::string failureReason(const std::string& errorText);
std::string filesystemLabel(const std::string& path);

// Throws the reason when the path is not a source the core can scan.
bool validateSource(const std::string& path);
uint64_t sourceSize(const std::string& path);

}  // namespace quintrel::scan
