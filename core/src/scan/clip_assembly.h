#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/clip_validator.h"
#include "store/clip_record.h"

namespace quintrel::scan {

enum class ClipOrigin {
    live,          // a file in the drive's folders
    deletedEntry,  // a deleted directory entry whose data was found at its first cluster
    orphanEntry,   // an entry read from an old directory cluster no live directory owns
    carved,        // found by its MP4 signature alone
};

enum class ClipLayout {
    contiguous,      // one run of clusters
    fatChain,        // the file's own cluster chain, in more than one run
    freeClusterRun,  // assembled from free clusters, skipping those of live files
};

// Everything discovery learnt about one clip, turned into a stored record by assembleClip.
struct ClipEvidence {
    ClipOrigin origin = ClipOrigin::live;
    ClipLayout layout = ClipLayout::contiguous;
    std::vector<mp4::Extent> extents;
    std::optional<std::string> name;        // the file name, when an entry gave one
    std::optional<std::string> sourcePath;  // inside the volume
    std::optional<std::string> folder;      // "RecentClips", "SavedClips", "SentryClips", "EncryptedClips"
    std::optional<std::string> eventName;
    mp4::ClipValidation validation;
    bool encrypted = false;
    bool encryptedHeaderValid = false;
    bool chainDamaged = false;
    // A live file whose chain the allocation table could not give: taken as contiguous from where
    // it could not be read, its frames decoded to prove it.
    bool chainUnreadable = false;
    bool clippedAtLiveData = false;  // the range stopped where a live file's clusters begin
    bool sizeMismatch = false;       // entry size and box structure disagree
    // Runs taken from free clusters that the clip's movie index proves, every sample where it belongs.
    bool joinProven = false;
    // Why the rest of a clip cut short was not found, when it was looked for.
    std::optional<std::string> continuationProblem;
    // Of the clusters its record gives, how many still hold its data (the rest holds other data).
    std::optional<std::pair<uint64_t, uint64_t>> remnantClusters;
    // The clip's bytes (offsets in the clip) that the drive could not read; read as zeros.
    std::vector<mp4::Extent> unreadable;
};

// The stored record of a clip: names, camera and times from the file name, facts, confidence.
store::ClipRecord assembleClip(const ClipEvidence& evidence);

// Score and reason lines for a clip's current facts.
store::Confidence scoreClip(const ClipEvidence& evidence, store::Assessment assessment);

// The assessment of a clip's evidence, and of a validation verdict alone.
store::Assessment assessmentFor(const ClipEvidence& evidence);
store::Assessment assessmentOf(mp4::ClipVerdict verdict);

// A stable id: the same clip found again by a later scan gets the same id.
std::string clipIdFor(uint64_t diskOffset, uint64_t size, const std::string& filename);

const char* layoutText(ClipLayout layout);

// The one reason line that says how a clip's frames were checked: their units read, the frames at
// risk decoded, every frame decoded, or a proof that stopped and why.
std::string frameCheckReason(const mp4::ClipValidation& validation);
// Puts line in place of the reasons that said how the frames were checked before.
void replaceFrameCheckReason(std::vector<std::string>& reasons, const std::string& line);

}  // namespace quintrel::scan
