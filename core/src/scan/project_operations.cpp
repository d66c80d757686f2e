#include "scan/project_operations.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "devices/device_identity.h"
#include "devices/raw_sessions.h"
#include "fs/volume_detector.h"
#include "media/parallel_for.h"
#include "mp4/clip_validator.h"
#include "mp4/endian.h"
#include "proof/frame_proof.h"
#include "proof/listing_proofs.h"
#include "runtime/wire_args.h"
#include "scan/clip_assembly.h"
#include "scan/clip_name.h"
#include "scan/scan_service.h"
#include "scan/volume_state.h"
#include "source/file_block_source.h"
#include "source/mounted_folder_source.h"
#include "source/salvaging_block_source.h"
#include "source/source_error.h"
#include "source/stretch_cache.h"
#include "source/unreadable_ranges.h"
#include "store/drive_maps.h"
#include "store/project_store.h"

namespace quintrel::scan {

namespace {

using store::ClipRecord;
using store::ProjectStore;

struct OpenedImage {
    std::shared_ptr<const source::BlockSource> file;  // cached, over the salvage of the drive
    fs::OpenedVolume volume;
};

enum class NoVolume { refuse, searchWholeSource };

// The map of the drive's areas the reads share: the project's, or one of this read's own.
std::shared_ptr<source::DriveMap> driveMapFor(const source::FileBlockSource& file, const std::string& path,
                                              const std::string* projectId) {
    if (projectId) return store::projectDriveMap(*projectId, path, file.size(), file.logicalSectorSize());
    return std::make_shared<source::DriveMap>(file.size(), file.logicalSectorSize());
}

OpenedImage openVolumeOf(std::shared_ptr<source::FileBlockSource> file, NoVolume noVolume,
                         const std::string& path, const std::string* projectId = nullptr) {
    OpenedImage o;
    // The listing and the proofs that run beside it read the drive's bytes once between them. The cache
    // reads through the salvage, so its wider reads ask the drive nothing the map knows bad, and a failed
    // read costs only the sectors it cannot read; the map of them is the project's.
    auto map = driveMapFor(*file, path, projectId);
    o.file = std::make_shared<source::StretchCache>(
        std::make_shared<source::SalvagingBlockSource>(std::move(file), std::move(map)));
    try {
        o.volume = fs::openVolume(o.file);
    } catch (const source::SourceError& e) {
        // Clips outlive the boot sectors that described their volume: search every sector.
        if (e.kind() != source::SourceErrorKind::invalidFilesystem || noVolume == NoVolume::refuse) throw;
        o.volume.location.type = fs::FsType::none;
        o.volume.location.length = o.file->size();
        o.volume.fileSystem = fs::unreadableVolume(o.file);
    }
    return o;
}

// An image is a regular file with bytes in it on a real file system: a FIFO, an empty file or a
// file of the kernel's pseudo file systems (/proc/self/mem, /sys) holds no volume to read.
void requireImageFile(const std::string& path) {
    constexpr long kProcMagic = 0x9fa0, kSysfsMagic = 0x62656572, kDebugfsMagic = 0x64626720,
                   kTracefsMagic = 0x74726163;
    struct stat st {};
    struct statfs fsInfo {};
    const bool pseudo = ::statfs(path.c_str(), &fsInfo) == 0 &&
                        (fsInfo.f_type == kProcMagic || fsInfo.f_type == kSysfsMagic ||
                         fsInfo.f_type == kDebugfsMagic || fsInfo.f_type == kTracefsMagic);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || pseudo)
        throw source::SourceError(source::SourceErrorKind::invalidFilesystem,
                                  "not a disk image file: " + path);
}

OpenedImage openImage(const std::string& path, NoVolume noVolume = NoVolume::refuse,
                      const std::string* projectId = nullptr) {
    auto kind = source::classifySourcePath(path);
    if (kind == source::SourceKind::mountedFolder)
        throw source::SourceError(source::SourceErrorKind::invalidFilesystem,
                                  "a folder is not a disk image: " + path);
    if (kind == source::SourceKind::imageFile) requireImageFile(path);
    return openVolumeOf(source::FileBlockSource::open(path), noVolume, path, projectId);
}

// A scan's results go only into the folder whose lock its lease holds; one removed on the way is
// reported as such, and nothing is made in its place.
ProjectStore openScanStore(const ScanService::Lease& lease, const std::string& projectId) {
    lease.requireProjectFolder();
    try {
        return ProjectStore::open(projectId, ProjectStore::OpenMode::createInFolder);
    } catch (const std::exception&) {
        lease.requireProjectFolder();
        throw;
    }
}

bool readsDriveDirectly(const ProjectStore& store) { return store.kind() == store::ProjectKind::rawDevice; }

// A drive is read only through the hold of an admitted visit, so the scan sees the medium the
// visit was admitted for.
OpenedImage openVisitedDrive(const std::string& projectId, const std::string& path) {
    return openVolumeOf(devices::RawSessions::instance().admittedSource(projectId, path),
                        NoVolume::searchWholeSource, path, &projectId);
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void storeTrust(ProjectStore& store, const TrustVerdict& t) {
    store.setMeta("trust_state", std::to_string(static_cast<int>(t.state)));
    store.setMeta("trust_detail", t.detail);
    store.setMeta("trust_live", t.liveClipsAffected ? "1" : "0");
}

bool sameSource(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Scoped scans work on the source the project was created for.
void requireScopedSource(const ProjectStore& store, const std::string& imagePath) {
    auto stored = store.meta("source_path");
    if (stored && !imagePath.empty() && !sameSource(*stored, imagePath))
        throw std::runtime_error(
            "Scoped project source mismatch: the project was created for another source");
}

ProjectStore openScoped(const std::string& projectId) {
    requireSupportedProjectId(projectId);
    if (!ProjectStore::exists(projectId)) throw std::runtime_error("Unknown scoped project " + projectId);
    return ProjectStore::open(projectId);
}

std::vector<ClipRecord> filterByIntent(std::vector<ClipRecord> clips, const std::string& intent) {
    if (intent == "everything") return clips;
    std::vector<ClipRecord> out;
    for (auto& c : clips) {
        bool deleted = c.facts.origin == store::Origin::deleted;
        bool damagedVisible = !deleted && c.facts.assessment != store::Assessment::intact;
        if ((intent == "deleted_files" && deleted) || (intent == "damaged_visible_files" && damagedVisible))
            out.push_back(std::move(c));
    }
    return out;
}

void writeDiscovery(ProjectStore& store, const DiscoveryOutcome& outcome,
                    const std::vector<ClipRecord>& clips, const std::string& imagePath,
                    store::ResultPhase phase) {
    store.setMeta("source_path", imagePath);
    store.setMeta("filesystem", outcome.filesystem);
    auto previous = store.meta("fingerprint");
    TrustVerdict trust = outcome.trust;
    if (previous && *previous != outcome.fingerprint) {
        // A new scan of another volume under the same project: its results replace the old ones,
        // and the verdict says so.
        store.setMeta("previous_fingerprint", *previous);
    }
    store.setMeta("fingerprint", outcome.fingerprint);
    storeTrust(store, trust);
    // What the listing left not proven yet (its decodes of live clips on damaged chains).
    const auto unproven = uint64_t(std::count_if(clips.begin(), clips.end(), [](const ClipRecord& c) {
        return std::find(c.facts.evidence.begin(), c.facts.evidence.end(), "frame_check_unfinished") !=
               c.facts.evidence.end();
    }));
    store.setMeta("trust_unproven", std::to_string(unproven));
    store.setMeta("trust_at_risk", std::to_string(unproven));
    store.setMeta("unreadable_bytes", std::to_string(outcome.stats.unreadableBytes));
    store.setMeta("folder_records_lost", std::to_string(outcome.stats.folderRecordsLost));
    store.setMeta("structures_start", std::to_string(outcome.stats.structuresStart));
    store.setMeta("structures_end", std::to_string(outcome.stats.structuresEnd));
    store.setMeta("scanned_at", std::to_string(nowSeconds()));
    int64_t generation = std::stoll(store.meta("generation").value_or("0")) + 1;
    store.setMeta("generation", std::to_string(generation));
    store.replaceResults(clips, outcome.events);
    store.setPhase(phase);
}

store::Disposition dispositionFor(const ClipRecord& c) {
    using store::Assessment;
    using store::Disposition;
    const Assessment a = c.facts.assessment;
    if (c.encrypted)
        return a == Assessment::contentFailure ? Disposition::unrecoverable : Disposition::pending;
    // Pending: its bytes were read whole but its frames are not proven yet; it is copied as found.
    if (a == Assessment::intact || a == Assessment::partial || a == Assessment::mediaIncomplete ||
        a == Assessment::repaired || a == Assessment::pending)
        return Disposition::recoverable;
    return Disposition::unrecoverable;
}

int confidenceCap(store::Assessment assessment) {
    switch (assessment) {
        case store::Assessment::partial:
            return 60;
        case store::Assessment::mediaIncomplete:
            return 45;
        case store::Assessment::contentFailure:
            return 10;
        default:
            return 100;
    }
}

// A clip at risk whose proof did not end (a cancel, the phase's budget, the safety net on time)
// is not proven yet: it is neither called intact nor damaged (assessment pending, copied as found),
// keeps the listing's reasons with a line that says why, and is proven by the next finish.
constexpr const char* kCheckUnfinished = "frame_check_unfinished";
constexpr const char* kCheckUnfinishedReason =
    "Frames not all decoded: the check was stopped before it finished this clip";
constexpr const char* kNotProvenYet = "Frames not yet proven: ";

bool checkUnfinished(const ClipRecord& c) {
    return std::find(c.facts.evidence.begin(), c.facts.evidence.end(), kCheckUnfinished) !=
           c.facts.evidence.end();
}

// A deleted clip that the discovery's spread of samples found playable: every frame is decoded
// before its result is final, once; and every clip whose proof did not end.
bool needsFullCheck(const ClipRecord& c) {
    if (c.encrypted) return false;
    if (checkUnfinished(c)) return true;
    return c.facts.origin == store::Origin::deleted &&
           (c.facts.assessment == store::Assessment::intact ||
            c.facts.assessment == store::Assessment::partial) &&
           !c.disposition;
}

// A clip as it stands; one whose check did not finish stays marked until a check ends (a finish
// without its source decodes nothing).
store::ClipUpdate keptAsIs(const ClipRecord& c) {
    store::ClipUpdate u;
    u.assessment = c.facts.assessment;
    u.evidence = c.facts.evidence;
    if (c.confidence) u.confidence = *c.confidence;
    return u;
}

// The starting point of a check that runs to its end: the mark of an unfinished one goes.
store::ClipUpdate toBeChecked(const ClipRecord& c) {
    store::ClipUpdate u = keptAsIs(c);
    std::erase(*u.evidence, kCheckUnfinished);
    if (u.confidence)
        std::erase_if(u.confidence->reasons, [](const std::string& r) {
            return r == kCheckUnfinishedReason || r.rfind(kNotProvenYet, 0) == 0;
        });
    return u;
}

// Not proven yet; why: nullopt for a cancel.
store::ClipUpdate markedUnfinished(const ClipRecord& c,
                                   const std::optional<std::string>& why = std::nullopt) {
    store::ClipUpdate u = toBeChecked(c);
    u.evidence->push_back(kCheckUnfinished);
    if (!c.encrypted && (c.facts.assessment == store::Assessment::intact ||
                         c.facts.assessment == store::Assessment::partial ||
                         c.facts.assessment == store::Assessment::pending))
        u.assessment = store::Assessment::pending;
    if (u.confidence) u.confidence->reasons.push_back(why ? kNotProvenYet + *why : kCheckUnfinishedReason);
    return u;
}

// Every clip with its disposition: the checked ones as their check found them, the clips at risk whose
// check did not run as the listing found them, marked unfinished.
std::vector<std::pair<std::string, store::ClipUpdate>> dispositionsOf(
    const std::vector<ClipRecord>& clips, std::vector<std::optional<store::ClipUpdate>>& checked,
    const std::vector<size_t>& atRisk) {
    std::vector<bool> risky(clips.size(), false);
    for (size_t i : atRisk) risky[i] = true;
    std::vector<std::pair<std::string, store::ClipUpdate>> updates;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ClipRecord& c = clips[i];
        store::ClipUpdate u = checked[i] ? std::move(*checked[i])
                              : risky[i] ? markedUnfinished(c)
                                         : keptAsIs(c);
        ClipRecord after = c;
        after.facts.assessment = *u.assessment;
        u.disposition = dispositionFor(after);
        updates.emplace_back(c.id, std::move(u));
    }
    return updates;
}

// What the proofs of the finish share: the volume's clusters, the phase's budget and the job's cancel.
struct FinishProof {
    ProofLayout layout;
    std::shared_ptr<media::ProofBudget> budget;
    std::function<bool()> stopRequested;
    std::chrono::milliseconds timeLimit{};
};

// The trust as the discovery left it, and what the last finish left not proven yet.
void storeUnproven(ProjectStore& store, uint64_t unproven, uint64_t atRisk) {
    store.setMeta("trust_unproven", std::to_string(unproven));
    store.setMeta("trust_at_risk", std::to_string(atRisk));
}

TrustVerdict trustOf(const ProjectStore& store) {
    TrustVerdict t;
    const int state = std::stoi(store.meta("trust_state").value_or("0"));
    t.state = (state >= 0 && state <= 4) ? static_cast<TrustState>(state) : TrustState::unknown;
    t.detail = store.meta("trust_detail").value_or("");
    t.liveClipsAffected = store.meta("trust_live") == std::optional<std::string>("1");
    const uint64_t unproven = std::stoull(store.meta("trust_unproven").value_or("0"));
    if (unproven == 0) return t;
    // What a finish left not proven yet is no complete result.
    if (t.state == TrustState::complete || t.state == TrustState::unknown) t.state = TrustState::degraded;
    const std::string note = std::to_string(unproven) + " of " + store.meta("trust_at_risk").value_or("?") +
                             (unproven == 1 ? " clip at risk is" : " clips at risk are") +
                             " not proven yet: the check did not reach " + (unproven == 1 ? "it" : "them");
    t.detail = t.detail.empty() ? note : t.detail + "; " + note;
    return t;
}

std::vector<mp4::Extent> extentsOf(const ClipRecord& c) {
    std::vector<mp4::Extent> extents;
    for (const auto& e : c.extents) extents.push_back({e.sourceOffset, e.length});
    return extents;
}

ClipRuns runsOf(const ClipRecord& c) {
    ClipRuns runs;
    for (const auto& e : c.extents) runs.emplace_back(e.sourceOffset, e.length);
    return runs;
}

// What a proof of the clip's bytes (on the source, in proportion to how they can be damaged: the
// framing of every frame, the frames that could hide a cluster of other data decoded) says of the
// clip: its assessment, evidence and confidence.
store::ClipUpdate provenUpdate(const ClipRecord& c, const ClipProof& proof) {
    const mp4::ClipValidation& v = proof.validation;
    // A proof that did not end proves nothing either way.
    const auto& lost = proof.unreadable;
    if (v.unproven && lost.empty()) return markedUnfinished(c, *v.unproven);
    store::ClipUpdate u = toBeChecked(c);
    const store::Assessment before = c.facts.assessment;
    store::Assessment assessment = assessmentOf(v.verdict);
    // Every frame decoded, but where no walk proves the frames that could hide other data the
    // content is not proven: not called intact, and no later finish can do better.
    if (assessment == store::Assessment::intact && v.contentUnproven) assessment = store::Assessment::pending;
    // Zeros stood where the drive failed: the clip is not whole, whatever decoded.
    if (assessment == store::Assessment::intact && !lost.empty()) assessment = store::Assessment::partial;
    // A clip kept in part whose header the drive still cannot give: no decode can see its video, so
    // the check learns nothing that undoes the listing's word.
    if (before == store::Assessment::partial && assessment == store::Assessment::contentFailure &&
        !lost.empty() && lost.front().sourceOffset == 0) {
        uint64_t lostBytes = 0;
        for (const auto& l : lost) lostBytes += l.length;
        if (lostBytes < c.size) assessment = store::Assessment::partial;
    }
    u.assessment = assessment;
    auto& evidence = *u.evidence;
    if (assessment == store::Assessment::partial && !v.unproven && v.playableSamples &&
        *v.playableSamples > 0 &&
        std::find(evidence.begin(), evidence.end(), "authentic_sample_span_v1") == evidence.end())
        evidence.push_back("authentic_sample_span_v1");
    // Runs joined by the listing's proof of their framing are a proven join only once every frame
    // decodes in them.
    if (const auto joined = std::find(evidence.begin(), evidence.end(), "fat_chain_reassembly");
        joined != evidence.end() && assessment != store::Assessment::intact &&
        assessment != store::Assessment::pending) {
        evidence.erase(joined);
        if (u.confidence) {
            for (auto& reason : u.confidence->reasons)
                if (reason.rfind("Reassembled from ", 0) == 0)
                    reason = "Taken from " + std::to_string(c.extents.size()) +
                             " runs of free clusters whose join is not proven";
            u.confidence->reasons.push_back(
                "The rest of the clip was not found: frames in the runs found after it do not decode");
        }
    }
    if (u.confidence) {
        auto& confidence = *u.confidence;
        const std::string total = std::to_string(v.sampleCount);
        // One line says how the frames were checked; it replaces what the listing said of them.
        if (v.unproven) {
            replaceFrameCheckReason(confidence.reasons, frameCheckReason(v));
        } else if (assessment == store::Assessment::partial && v.playableSamples) {
            // Decoded, or walked through their slices and decoded: the line says which.
            const bool walked = v.framesWalked && *v.framesWalked > 0;
            std::string line = v.framesDecoded
                                   ? (walked ? "Frames checked: " : "Frames decoded: ") +
                                         std::to_string(*v.playableSamples) + " of " + total +
                                         " play from the start"
                                   : "Every frame checked: " + std::to_string(*v.playableSamples) + " of " +
                                         total + " playable from the start";
            if (v.framesDecoded && !v.notes.empty()) line += "; " + v.notes.back();
            replaceFrameCheckReason(confidence.reasons, line);
        } else if ((assessment == store::Assessment::intact || assessment == store::Assessment::pending) &&
                   v.framesDecoded) {
            replaceFrameCheckReason(confidence.reasons, frameCheckReason(v));
        } else if (assessment == store::Assessment::intact) {
            replaceFrameCheckReason(
                confidence.reasons,
                "Frames not all decoded" + (v.notes.empty() ? std::string() : ": " + v.notes.back()));
        } else if (assessment != before) {
            replaceFrameCheckReason(confidence.reasons,
                                    "A full check found the video unreadable" +
                                        (v.notes.empty() ? std::string() : ": " + v.notes.back()));
        }
        // One line says what of the clip cannot be read: the proof read it all, so its word
        // replaces what the listing's reads found.
        const std::string suffix = source::kUnreadableSuffix;
        std::erase_if(confidence.reasons, [&](const std::string& r) {
            return r.size() >= suffix.size() &&
                   r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        if (!lost.empty()) confidence.reasons.push_back(source::unreadableReason(lost));
        confidence.score = std::min(confidence.score, confidenceCap(assessment));
    }
    return u;
}

ClipProof fullCheck(const source::BlockSource& file, const ClipRecord& c, const FinishProof& proof,
                    size_t slot, media::CancelFlag cancel) {
    return proveClip(file, extentsOf(c), c.size, proof.layout, proof.budget, proof.stopRequested,
                     std::move(cancel), slot, proof.timeLimit);
}

// A regular file's size and change time: what tells bytes read from an image from its bytes later.
std::optional<std::pair<int64_t, int64_t>> imageStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::pair<int64_t, int64_t>{
        static_cast<int64_t>(st.st_size),
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The proofs a discovery ran while it listed, held for the finish of the results it stored: taken
// only by a finish of the same generation of results on the same source. A few projects' at most.
struct HeldListingProofs {
    std::string generation;
    std::string sourcePath;
    ListingProofResults results;
    std::optional<std::pair<int64_t, int64_t>> stamp;  // an image's size and change time, as proven
};
constexpr size_t kMaxHeldProjects = 4;

std::mutex g_listingMutex;
std::map<std::string, HeldListingProofs> g_heldProofs;
std::map<std::string, ListingProofCounts> g_listingCounts;
ListingProofSettings g_listingSettings;

ListingProofSettings listingProofSettings() {
    std::lock_guard lock(g_listingMutex);
    return g_listingSettings;
}

void holdListingProofs(const std::string& projectId, HeldListingProofs held) {
    std::lock_guard lock(g_listingMutex);
    g_listingCounts[projectId] = {held.results.proofs.size(), 0};
    g_heldProofs.erase(projectId);
    if (g_listingCounts.size() > 64) g_listingCounts.erase(g_listingCounts.begin());
    if (held.results.proofs.empty()) return;
    while (g_heldProofs.size() >= kMaxHeldProjects) g_heldProofs.erase(g_heldProofs.begin());
    g_heldProofs.emplace(projectId, std::move(held));
}

std::optional<ListingProofResults> takeListingProofs(const std::string& projectId,
                                                     const std::string& generation,
                                                     const std::string& sourcePath) {
    std::lock_guard lock(g_listingMutex);
    auto it = g_heldProofs.find(projectId);
    if (it == g_heldProofs.end()) return std::nullopt;
    HeldListingProofs held = std::move(it->second);
    g_heldProofs.erase(it);
    // An image written since holds other bytes than the ones proven.
    if (held.generation != generation || !sameSource(held.sourcePath, sourcePath) ||
        imageStamp(sourcePath) != held.stamp)
        return std::nullopt;
    return std::move(held.results);
}

void countTakenByFinish(const std::string& projectId, uint64_t taken) {
    std::lock_guard lock(g_listingMutex);
    if (auto it = g_listingCounts.find(projectId); it != g_listingCounts.end())
        it->second.takenByFinish = taken;
}

}  // namespace

ListingProofCounts listingProofCounts(const std::string& projectId) {
    std::lock_guard lock(g_listingMutex);
    auto it = g_listingCounts.find(projectId);
    return it == g_listingCounts.end() ? ListingProofCounts{} : it->second;
}

void setListingProofSettings(ListingProofSettings settings) {
    std::lock_guard lock(g_listingMutex);
    g_listingSettings = std::move(settings);
}

bool isScopedProjectId(const std::string& projectId) { return projectId.rfind(kScopedPrefix, 0) == 0; }

void requireSupportedProjectId(const std::string& projectId) {
    if (projectId.empty()) throw std::runtime_error("Project id is empty");
    if (!isScopedProjectId(projectId)) return;
    if (projectId.size() > wire::kMaxProjectIdBytes)
        throw std::runtime_error("Unsupported scoped project ID: longer than " +
                                 std::to_string(wire::kMaxProjectIdBytes) + " bytes");
    // "@scope-v1-" and one or more of A-Z a-z 0-9 _ -, checked in one pass.
    static const std::string kVersioned = "@scope-v1-";
    const bool wellFormed = projectId.size() > kVersioned.size() &&
                            projectId.compare(0, kVersioned.size(), kVersioned) == 0 &&
                            std::all_of(projectId.begin() + static_cast<std::ptrdiff_t>(kVersioned.size()),
                                        projectId.end(), [](char c) {
                                            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                                   (c >= '0' && c <= '9') || c == '_' || c == '-';
                                        });
    if (!wellFormed) throw std::runtime_error("Unsupported scoped project ID");
}

std::vector<ClipRecord> runDiscovery(const std::string& imagePath, const std::string& projectId, bool scoped,
                                     const DiscoveryOptions& options) {
    requireSupportedProjectId(projectId);
    std::optional<ProjectStore> existing;
    std::string intent = "everything";
    if (scoped) {
        existing.emplace(openScoped(projectId));
        requireScopedSource(*existing, imagePath);
        intent = existing->meta("intent").value_or("everything");
    }
    const bool drive = existing && readsDriveDirectly(*existing);
    auto lease = ScanService::instance().begin(projectId, JobKind::discovery);
    ScanJob& job = lease.job();
    job.enterStage(Stage::preparing);
    // Taken before the listing reads: its proofs are of the bytes the image held then.
    const auto stamp = imageStamp(imagePath);
    OpenedImage image = drive ? openVisitedDrive(projectId, imagePath)
                              : openImage(imagePath, NoVolume::searchWholeSource, &projectId);
    // The clips at risk whose runs the listing will not change are proven while it reads on; the
    // finish takes what they proved. A scope without deleted clips has none.
    DiscoveryOptions discoveryOptions = options;
    std::optional<ListingProofs> proofs;
    if (const ListingProofSettings settings = listingProofSettings();
        settings.enabled && intent != "damaged_visible_files") {
        std::function<void()> started;
        if (settings.onProofStarted)
            started = [hook = settings.onProofStarted, projectId] { hook(projectId); };
        std::function<void()> ended;
        if (settings.onProofEnded) ended = [hook = settings.onProofEnded, projectId] { hook(projectId); };
        const FinishOptions budget;
        ListingProofs::Limits limits;
        limits.workers = options.threads;
        // They read the drive through the listing's source: one map of its areas.
        proofs.emplace(
            image.file, [&job] { return job.cancelRequested(); }, limits, budget.proofPixels,
            std::move(started), std::move(ended));
        discoveryOptions.atRiskRuns = [&proofs, handedOver = settings.onHandedOver,
                                       &projectId](const std::vector<source::Extent>& extents) {
            if (proofs->offer(extents) && handedOver) handedOver(projectId);
        };
        // A quarter of the drive's cache: the clips waiting for a proof were read lately.
        discoveryOptions.afterAtRiskRuns = [&proofs] { proofs->awaitRoom(64u << 20); };
    }
    DiscoveryEngine engine(*image.volume.fileSystem, &job, discoveryOptions);
    DiscoveryOutcome outcome = engine.run();
    if (!outcome.searchStopped) job.throwIfCancelled();

    job.enterStage(Stage::loading, 1);
    std::vector<ClipRecord> clips = scoped ? filterByIntent(outcome.clips, intent) : outcome.clips;
    lease.requireProjectFolder();
    ProjectStore store = existing ? std::move(*existing) : openScanStore(lease, projectId);
    if (!store.meta("kind")) store.setKind(store::ProjectKind::legacy);
    // The results of an earlier scan stay whole: a stopped search replaces only none.
    if (outcome.searchStopped && !store.loadClips().empty()) throw ScanCancelled();
    writeDiscovery(store, outcome, clips, imagePath, store::ResultPhase::discoveryPending);
    lease.requireProjectFolder();
    auto stored = store.loadClips();
    if (proofs) {
        // Only the proofs of clips stored at risk are kept: the others are of runs no clip has.
        ListingProofResults results = proofs->close();
        std::map<ClipRuns, ClipProof> ofClips;
        for (const auto& c : stored)
            if (needsFullCheck(c))
                if (auto proof = results.proofs.extract(runsOf(c))) ofClips.insert(std::move(proof));
        results.proofs = std::move(ofClips);
        holdListingProofs(projectId,
                          {store.meta("generation").value_or(""), imagePath, std::move(results), stamp});
    }
    lease.requireProjectFolder();
    store::saveProjectDriveMap(store);
    job.setClipsFound(static_cast<int64_t>(stored.size()));
    job.advanceStage();
    if (outcome.searchStopped) {
        // A cancel keeps what was found: the clips listed until then, each with its disposition as
        // the listing found it (those at risk marked unfinished, for the next finish to decode), and
        // the phase open. The caller hears of the cancel.
        std::vector<size_t> atRisk;
        for (size_t i = 0; i < stored.size(); ++i)
            if (needsFullCheck(stored[i])) atRisk.push_back(i);
        std::vector<std::optional<store::ClipUpdate>> checked(stored.size());
        lease.requireProjectFolder();
        store.updateClips(dispositionsOf(stored, checked, atRisk));
        throw ScanCancelled();
    }
    return stored;
}

std::vector<ClipRecord> runFinish(const std::optional<std::string>& imagePath, const std::string& projectId,
                                  bool scoped, const std::function<bool(const SalvageProgress&)>& progress,
                                  const FinishOptions& options) {
    requireSupportedProjectId(projectId);
    std::optional<ProjectStore> opened;
    if (scoped) {
        opened.emplace(openScoped(projectId));
        if (imagePath) requireScopedSource(*opened, *imagePath);
    } else {
        // A project that was never scanned has nothing to finish.
        if (!ProjectStore::exists(projectId)) return {};
        opened.emplace(ProjectStore::open(projectId));
    }
    ProjectStore store = std::move(*opened);
    auto lease = ScanService::instance().begin(projectId, JobKind::finish);
    ScanJob& job = lease.job();
    std::vector<ClipRecord> clips = store.loadClips();
    bool undecided = std::any_of(clips.begin(), clips.end(),
                                 [](const ClipRecord& c) { return !c.disposition || checkUnfinished(c); });
    if (store.phase() == store::ResultPhase::completed && !undecided) {
        // Final already: nothing to check again.
        if (progress) progress({4, static_cast<int64_t>(clips.size()), static_cast<int64_t>(clips.size())});
        return clips;
    }
    job.enterStage(Stage::salvaging, clips.size());
    job.setClipsFound(static_cast<int64_t>(clips.size()));
    auto report = [&](int64_t phase, int64_t done) {
        if (progress && !progress({phase, done, static_cast<int64_t>(clips.size())})) job.requestCancel();
        job.throwIfCancelled();
    };

    bool mounted = store.kind() == store::ProjectKind::mounted;
    bool needsSource = std::any_of(clips.begin(), clips.end(), needsFullCheck);
    std::shared_ptr<const source::BlockSource> file;
    const std::string path =
        imagePath && !imagePath->empty() ? *imagePath : store.meta("source_path").value_or("");
    if (needsSource && !mounted) {
        auto drive = scoped && readsDriveDirectly(store)
                         ? devices::RawSessions::instance().admittedSource(projectId, path)
                         : source::FileBlockSource::open(path);
        auto map = driveMapFor(*drive, path, &projectId);
        file = std::make_shared<source::StretchCache>(
            std::make_shared<source::SalvagingBlockSource>(std::move(drive), std::move(map)));
    }

    // The clips at risk are decoded on the core's pool, one clip per job; the others keep their word.
    std::vector<size_t> atRisk;
    for (size_t i = 0; i < clips.size(); ++i)
        if (file && needsFullCheck(clips[i])) atRisk.push_back(i);
    std::vector<std::optional<store::ClipUpdate>> checked(clips.size());
    auto unprovenIn = [](const std::vector<std::pair<std::string, store::ClipUpdate>>& updates) {
        uint64_t n = 0;
        for (const auto& [id, u] : updates)
            if (u.evidence &&
                std::find(u.evidence->begin(), u.evidence->end(), kCheckUnfinished) != u.evidence->end())
                ++n;
        return n;
    };
    // The largest first, so that no long clip is left to decode alone on one core at the end.
    std::vector<size_t> byWork = atRisk;
    std::stable_sort(byWork.begin(), byWork.end(),
                     [&](size_t a, size_t b) { return clips[a].size > clips[b].size; });
    // A cancel keeps what the listing found: every clip is stored with its disposition, the phase stays
    // open, and the next finish decodes the clips whose check did not finish.
    auto storeAndStop = [&](const std::vector<std::pair<std::string, store::ClipUpdate>>& updates) {
        lease.requireProjectFolder();
        {
            const uint64_t n = unprovenIn(updates);
            storeUnproven(store, n, std::max<uint64_t>(n, atRisk.size()));
        }
        store.updateClips(updates);
        lease.requireProjectFolder();
        throw ScanCancelled();
    };
    auto keepListingAndStop = [&] { storeAndStop(dispositionsOf(clips, checked, atRisk)); };
    // The others first: they only keep their word, and a cancel or a closed stream stops here too.
    int64_t kept = 0;
    try {
        report(3, 0);
        for (size_t i = 0, k = 0; i < clips.size(); ++i) {
            if (k < atRisk.size() && atRisk[k] == i) {
                ++k;
                continue;
            }
            job.advanceStage();
            report(3, ++kept);
        }
    } catch (const ScanCancelled&) {
        keepListingAndStop();
    }
    // The phase's budget counts every clip at risk in the order above, so that which clips it leaves
    // depends on their bytes alone, not on which proof ran first, nor on what the listing proved.
    FinishProof proof;
    proof.budget = std::make_shared<media::ProofBudget>(options.proofPixels, byWork.size());
    proof.stopRequested = [&job] { return job.cancelRequested(); };
    proof.timeLimit = options.proofTimeLimit;
    std::vector<size_t> slotOf(clips.size(), 0);
    for (size_t k = 0; k < byWork.size(); ++k) slotOf[byWork[k]] = k;
    // What the listing proved already is not proved again; it is charged to the budget as a proof here.
    int64_t taken = 0;
    if (!atRisk.empty()) {
        lease.requireProjectFolder();
        const auto early = takeListingProofs(projectId, store.meta("generation").value_or(""), path);
        if (early) {
            for (size_t i : atRisk) {
                const ClipRecord& c = clips[i];
                uint64_t length = 0;
                for (const auto& e : c.extents) length += e.length;
                const auto it = early->proofs.find(runsOf(c));
                if (it == early->proofs.end() || length != c.size) continue;
                proof.budget->charge(it->second.validation.pixelsDecoded, slotOf[i]);
                checked[i] = provenUpdate(c, it->second);
                ++taken;
            }
        }
        countTakenByFinish(projectId, static_cast<uint64_t>(taken));
    }
    std::vector<size_t> toProve;
    for (size_t i : byWork)
        if (!checked[i]) toProve.push_back(i);
    // Where other data can hide: the volume's clusters; every frame where they are not known.
    if (!toProve.empty()) proof.layout = proofLayoutOf(file);
    // Shown as the deleted-validation progress while it runs; none when nothing is at risk. The
    // clips the listing proved count as checked from its start.
    if (!atRisk.empty()) job.beginDeletedValidation();
    job.setCandidatesTotal(static_cast<int64_t>(atRisk.size()));
    for (int64_t i = 0; i < taken; ++i) job.addCandidateChecked();
    job.advanceStage(static_cast<uint64_t>(taken));
    if (taken > 0 && progress && !progress({3, kept + taken, static_cast<int64_t>(clips.size())}))
        job.requestCancel();
    {
        const std::thread::id caller = std::this_thread::get_id();
        media::CancelFlag stop;
        std::atomic<int64_t> finished{kept + taken};
        std::mutex failureMutex;
        std::exception_ptr failure;
        media::parallelFor(
            toProve.size(),
            [&](size_t k) {
                if (job.cancelRequested()) stop.cancel();
                if (stop.cancelled()) return;
                try {
                    // Nothing decoded here could be stored once the project's folder is gone.
                    lease.requireProjectFolder();
                    store::ClipUpdate update =
                        provenUpdate(clips[toProve[k]],
                                     fullCheck(*file, clips[toProve[k]], proof, slotOf[toProve[k]], stop));
                    // A check the stop reached may have ended early: it proves nothing.
                    if (stop.cancelled() || job.cancelRequested()) return;
                    checked[toProve[k]] = std::move(update);
                } catch (...) {
                    std::lock_guard lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                    stop.cancel();
                    return;
                }
                job.addCandidateChecked();
                job.advanceStage();
                const int64_t now = ++finished;
                // The progress sink is the caller's: the other jobs only count.
                if (std::this_thread::get_id() == caller && progress &&
                    !progress({3, now, static_cast<int64_t>(clips.size())}))
                    job.requestCancel();
            },
            options.threads);
        job.endDeletedValidation();
        if (failure) std::rethrow_exception(failure);
        if (job.cancelRequested()) keepListingAndStop();
    }
    // A proof that ended, but past the budget once the clips before it are counted, is not taken.
    for (size_t i : byWork)
        if (checked[i] && !proof.budget->fits(slotOf[i]))
            checked[i] =
                markedUnfinished(clips[i], "the scan's budget of decoded pictures ran out before this clip");

    std::vector<std::pair<std::string, store::ClipUpdate>> updates = dispositionsOf(clips, checked, atRisk);
    const int64_t done = static_cast<int64_t>(updates.size());
    try {
        report(3, done);
    } catch (const ScanCancelled&) {
        storeAndStop(updates);
    }
    job.enterStage(Stage::loading, 1);
    lease.requireProjectFolder();
    // The metadata trust counts what is left not proven yet, until a finish proves it.
    {
        const uint64_t n = unprovenIn(updates);
        storeUnproven(store, n, std::max<uint64_t>(n, atRisk.size()));
    }
    store.updateClips(updates);
    store.setPhase(store::ResultPhase::completed);
    lease.requireProjectFolder();
    // What the finish's reads met is kept and told by the trust.
    if (file) store::saveProjectDriveMap(store);
    if (progress) progress({4, done, static_cast<int64_t>(clips.size())});
    return store.loadClips();
}

std::vector<ClipRecord> runImageLiveScan(const std::string& imagePath, const std::string& projectId) {
    requireSupportedProjectId(projectId);
    auto lease = ScanService::instance().begin(projectId, JobKind::live);
    ScanJob& job = lease.job();
    job.enterStage(Stage::preparing);
    OpenedImage image = openImage(imagePath, NoVolume::refuse, &projectId);
    DiscoveryOptions options;
    options.includeDeleted = false;
    DiscoveryOutcome outcome = DiscoveryEngine(*image.volume.fileSystem, &job, options).run();
    job.enterStage(Stage::loading, 1);
    for (auto& c : outcome.clips) c.disposition = dispositionFor(c);
    auto store = openScanStore(lease, projectId);
    if (!store.meta("kind")) store.setKind(store::ProjectKind::imageLive);
    writeDiscovery(store, outcome, outcome.clips, imagePath, store::ResultPhase::completed);
    store::saveProjectDriveMap(store);
    lease.requireProjectFolder();
    return store.loadClips();
}

std::vector<ClipRecord> runMountedDriveScan(const std::string& mountPath, const std::string& projectId) {
    requireSupportedProjectId(projectId);
    auto lease = ScanService::instance().begin(projectId, JobKind::live);
    ScanJob& job = lease.job();
    job.enterStage(Stage::preparing);
    source::MountedFolderSource root(mountPath);
    auto top = root.list("");
    std::optional<std::string> teslaCam;
    if (top)
        for (const auto& e : *top)
            if (e.isDirectory && equalsIgnoreCase(e.name, "TeslaCam")) teslaCam = e.relativePath;
    std::vector<source::FolderEntry> files;
    if (teslaCam) {
        source::FolderWalkOptions wo;
        wo.maxDepth = 4;
        wo.onlyUnder = {*teslaCam};
        root.walk(wo, [&](const source::FolderEntry& e) {
            if (job.cancelRequested()) return false;
            job.advanceStage();
            if (!e.isDirectory) files.push_back(e);
            return true;
        });
    }
    job.throwIfCancelled();
    job.enterStage(Stage::validating, files.size());
    DiscoveryOutcome outcome;
    outcome.filesystem = "mounted";
    outcome.trust.state = TrustState::complete;
    const char* const folders[] = {"RecentClips", "SavedClips", "SentryClips", "EncryptedClips"};
    for (const auto& f : files) {
        job.throwIfCancelled();
        job.advanceStage();
        std::string path = "/" + f.relativePath;
        // relativePath is "TeslaCam/<folder>/[<event>/]<name>".
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t i = 0; i <= f.relativePath.size(); ++i) {
            if (i == f.relativePath.size() || f.relativePath[i] == '/') {
                parts.push_back(f.relativePath.substr(start, i - start));
                start = i + 1;
            }
        }
        if (parts.size() < 3) continue;
        std::optional<std::string> folder;
        for (const char* name : folders)
            if (equalsIgnoreCase(parts[1], name)) folder = name;
        if (!folder) continue;
        bool encrypted = *folder == "EncryptedClips";
        std::string lower = f.name;
        if (!encrypted && !(lower.size() > 4 && equalsIgnoreCase(lower.substr(lower.size() - 4), ".mp4")))
            continue;
        ClipEvidence ev;
        ev.origin = ClipOrigin::live;
        ev.extents = {{0, f.size}};
        ev.name = f.name;
        ev.sourcePath = path;
        ev.folder = folder;
        if ((*folder == "SavedClips" || *folder == "SentryClips") && parts.size() == 4)
            ev.eventName = parts[2];
        try {
            auto clipFile = root.openFile(f.relativePath);
            if (encrypted) {
                ev.encrypted = true;
                uint8_t header[16];
                if (f.size >= 8192 && clipFile->readExact(0, header, sizeof header))
                    ev.encryptedHeaderValid = (mp4::be32(header + 8) ^ mp4::be32(header + 12)) == 0x3C81B7F5u;
                job.addEncryptedFound();
            } else {
                mp4::ValidateOptions vo;
                vo.knownLength = f.size;
                ev.validation = media::validateForPlayback(*clipFile, vo);
            }
        } catch (const source::SourceError& e) {
            ev.validation.verdict = mp4::ClipVerdict::contentFailure;
            ev.validation.notes.push_back(e.what());
        }
        auto record = assembleClip(ev);
        record.disposition = dispositionFor(record);
        outcome.clips.push_back(std::move(record));
        job.addClipsFound();
    }
    job.enterStage(Stage::loading, 1);
    auto store = openScanStore(lease, projectId);
    if (!store.meta("kind")) store.setKind(store::ProjectKind::mounted);
    outcome.fingerprint = "mounted:" + mountPath;
    writeDiscovery(store, outcome, outcome.clips, mountPath, store::ResultPhase::completed);
    lease.requireProjectFolder();
    return store.loadClips();
}

std::string createScopedProject(const std::string& name, const std::string& sourcePath,
                                const std::string& intent, const std::string& kind,
                                const std::optional<std::string>& selectionAuthority) {
    if (intent != "deleted_files" && intent != "damaged_visible_files" && intent != "everything")
        throw std::runtime_error("Unsupported recovery intent: " + intent);
    std::optional<std::string> driveIdentity;
    if (kind == store::projectKindText(store::ProjectKind::rawDevice)) {
        if (!selectionAuthority || selectionAuthority->empty())
            throw std::runtime_error(kRawSelectionRequired);
        driveIdentity = devices::verifySelectionAuthority(sourcePath, *selectionAuthority);
    } else if (kind != "image") {
        throw std::runtime_error("Unsupported scoped source kind: " + kind);
    } else if (source::classifySourcePath(sourcePath) != source::SourceKind::imageFile) {
        throw source::SourceError(source::SourceErrorKind::invalidFilesystem,
                                  "not a disk image file: " + sourcePath);
    } else {
        requireImageFile(sourcePath);
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("cannot make a project id");
    static const char* hex = "0123456789abcdef";
    std::string id = "@scope-v1-";
    for (unsigned char b : random) {
        id.push_back(hex[b >> 4]);
        id.push_back(hex[b & 15]);
    }
    auto store = ProjectStore::open(id, ProjectStore::OpenMode::createIfMissing);
    store.setKind(driveIdentity ? store::ProjectKind::rawDevice : store::ProjectKind::image);
    store.setMeta("scoped", "1");
    store.setMeta("name", name);
    store.setMeta("source_path", sourcePath);
    store.setMeta("intent", intent);
    if (driveIdentity) store.setMeta("raw_identity", *driveIdentity);
    store.setMeta("created_at", std::to_string(nowSeconds()));
    return id;
}

std::string scopedIntent(const std::string& projectId) {
    auto store = openScoped(projectId);
    auto intent = store.meta("intent");
    if (!intent) throw std::runtime_error("Scoped project " + projectId + " has no recovery intent");
    return *intent;
}

bool reconcileLayouts(const std::string& imagePath, const std::string& projectId) {
    requireSupportedProjectId(projectId);
    if (ScanService::instance().isBusy(projectId)) throw ProjectBusy();
    OpenedImage image;
    try {
        image = openImage(imagePath);
    } catch (const source::SourceError&) {
        return false;
    }
    if (!ProjectStore::exists(projectId)) return true;
    auto store = ProjectStore::open(projectId);
    auto fingerprint = store.meta("fingerprint");
    std::string now = readVolumeState(*image.volume.fileSystem).fingerprint;
    if (fingerprint && *fingerprint != now) {
        store.setMeta("trust_state", std::to_string(static_cast<int>(TrustState::differentVolume)));
        store.setMeta("trust_detail", "a different volume is in place of the project's source");
        return false;
    }
    return true;
}

TrustVerdict storedTrust(const std::string& projectId) {
    requireSupportedProjectId(projectId);
    TrustVerdict t;
    if (!ProjectStore::exists(projectId)) return t;
    return trustOf(ProjectStore::open(projectId));
}

std::string failureReason(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("scan cancelled") != std::string::npos ||
        lower.find("operation cancelled") != std::string::npos)
        return "cancelled";
    if (text.find(kProjectBusyText) != std::string::npos) return "busy";
    if (text.rfind("Invalid filesystem:", 0) == 0) return "invalid_filesystem";
    if (text.rfind("IO error:", 0) == 0) return "io_error";
    if (text.rfind("Access denied:", 0) == 0) return "access_denied";
    if (text.rfind("File not found:", 0) == 0) return "file_not_found";
    if (text.find(kRawSelectionRequired) != std::string::npos) return "selection_required";
    if (text.find("Project store error") != std::string::npos) return "store";
    return "other";
}

std::string filesystemLabel(const std::string& path) {
    try {
        auto kind = source::classifySourcePath(path);
        if (kind == source::SourceKind::mountedFolder) {
            struct statfs st {};
            if (::statfs(path.c_str(), &st) != 0) return "unknown";
            if (st.f_type == 0x4d44) return "FAT";
            if (st.f_type == 0x2011BAB0) return "exFAT";
            return "unknown";
        }
        auto image = openImage(path);
        return image.volume.fileSystem->typeName();
    } catch (const std::exception&) {
        return "unknown";
    }
}

// A folder is never a disk image; a mounted drive's project is not validated.
bool validateSource(const std::string& path) {
    openImage(path);
    return true;
}

uint64_t sourceSize(const std::string& path) { return source::FileBlockSource::open(path)->size(); }

}  // namespace quintrel::scan
