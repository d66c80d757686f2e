#include "scan/discovery_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "crypto/encrypted_clip.h"
#include "fs/utf16_text.h"
#include "media/decoder_setup.h"
#include "media/parallel_for.h"
#include "mp4/box_walker.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "mp4/endian.h"
#include "mp4/picture_size.h"
#include "proof/frame_proof.h"
#include "scan/carver.h"
#include "scan/clip_assembly.h"
#include "scan/clip_name.h"
#include "scan/cluster_map.h"
#include "scan/number_text.h"
#include "scan/orphan_directory.h"
#include "scan/run_joiner.h"
#include "scan/volume_state.h"
#include "source/stretch_cache.h"
#include "source/unreadable_ranges.h"

namespace quintrel::scan {

namespace {

using mp4::Extent;

constexpr uint32_t kEncryptedMagic = 0x3C81B7F5;
constexpr uint64_t kMaxClipBytes = 4ull << 30;  // a FAT32 file cannot be larger
constexpr uint64_t kMaxEventJson = 64 * 1024;
constexpr unsigned kCheckThreads = 4;
// Candidates checked at once before the budget is counted again: how much a budget that ran out
// may read past its end.
constexpr size_t kCheckWave = 16;
// The frames of a live clip on a sound chain that are decoded: the first picture and the ones that
// refer to it, as a player shows them first (the export's check of a copy decodes as many).
constexpr uint32_t kLiveFirstFrames = 4;

// The listing reads each clip's boxes and the NAL framing of a spread of its samples (of every
// sample where runs are joined); frames are decoded here only for a live clip: its first frames
// (firstFrames), and every one on a damaged chain.
// The clips at risk, joins among them, are decoded apart: their runs are handed over as soon as
// they are known (atRiskRuns), to proofs that run while the listing reads on, and the finish
// proves those not proven by then. Decoded, the frames that could hide a cluster of other data
// are, and those by a join of its runs; the scan's cancel stops a framing check between samples
// and a decode between frames.
mp4::ClipValidation checkStructure(const mp4::ByteSource& clip, const mp4::ValidateOptions& options,
                                   bool decode, const fs::FileSystem& volume,
                                   const std::vector<Extent>& extents, const ScanJob* job,
                                   const std::shared_ptr<media::ProofBudget>& budget = nullptr,
                                   size_t slot = 0, uint32_t firstFrames = 0, bool* decodeTried = nullptr) {
    mp4::ValidateOptions checked = options;
    if (job) checked.stopRequested = [job] { return job->cancelRequested(); };
    if (!decode) {
        mp4::VideoIndex index;
        mp4::ClipValidation v = mp4::ClipValidator::validate(clip, checked, &index);
        if (v.verdict != mp4::ClipVerdict::intact && v.verdict != mp4::ClipVerdict::partial) return v;
        // A clip whose decoder set-up no decoder starts with plays nowhere, whatever its framing.
        if (auto refused = media::decoderSetupRefusal(index.codec == "hevc", index.decoderConfig)) {
            v.verdict = mp4::ClipVerdict::contentFailure;
            v.notes.push_back(*refused);
            return v;
        }
        if (!firstFrames || v.unproven) return v;
        // Its structure does not say that its frames play: the first ones decode, as a player meets them.
        media::FrameDecodeOptions first;
        first.firstFrames = firstFrames;
        first.stopRequested = checked.stopRequested;
        first.shared = budget;
        first.budgetSlot = slot;
        if (decodeTried) *decodeTried = true;
        const media::FrameDecode frames = media::decodeFrames(clip, index, first);
        v.pixelsDecoded = frames.pixels;
        // Whether the budget had room is settled by the caller once the decodes before it ended.
        if (frames.stopped && frames.framesDamaged == 0) {
            // Not decoded: not proven yet, neither intact nor damaged.
            v.unproven = frames.problem;
            v.notes.push_back(*v.unproven);
            if (v.verdict == mp4::ClipVerdict::intact) v.verdict = mp4::ClipVerdict::partial;
            return v;
        }
        if (frames.proven()) {
            v.firstFramesDecoded = frames.framesDecoded;
            return v;
        }
        // What a player meets first does not play as recorded.
        const uint32_t given = std::min(firstFrames, frames.samples);
        v.verdict = mp4::ClipVerdict::contentFailure;
        v.notes.insert(v.notes.begin(), frames.problem + "; its first " + grouped(given) + " of " +
                                            grouped(frames.samples) + " frames were decoded");
        return v;
    }
    mp4::ValidateOptions full = checked;
    full.check = mp4::SampleCheck::full;
    media::FrameDecodeOptions proof;
    proof.stopRequested = checked.stopRequested;
    proof.layout = media::ClusterLayout{volume.geometry().clusterSize, volume.geometry().dataOffset, extents};
    proof.shared = budget;
    proof.budgetSlot = slot;
    return media::validateDecoded(clip, full, proof);
}

// A clip whose decode the budget leaves once the decodes before it are counted: its structure alone,
// not proven yet, however far its own decode got (that depends on which decode ran first).
mp4::ClipValidation leftByBudget(const mp4::ByteSource& clip, const mp4::ValidateOptions& options,
                                 const ScanJob* job) {
    mp4::ValidateOptions checked = options;
    if (job) checked.stopRequested = [job] { return job->cancelRequested(); };
    mp4::ClipValidation left = mp4::ClipValidator::validate(clip, checked);
    left.unproven = "the scan's budget of decoded pictures ran out before this clip";
    if (left.verdict == mp4::ClipVerdict::intact) left.verdict = mp4::ClipVerdict::partial;
    return left;
}

const char* const kFolders[] = {"RecentClips", "SavedClips", "SentryClips", "EncryptedClips"};

// Counts what the checks of carved candidates read, against the stage's budget.
class ChargedSource final : public mp4::ByteSource {
  public:
    ChargedSource(const mp4::ByteSource& base, std::atomic<uint64_t>& charged)
        : _base(base), _charged(charged) {}
    uint64_t size() const override { return _base.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        const size_t n = _base.readAt(offset, buffer, length);
        _charged.fetch_add(n, std::memory_order_relaxed);
        return n;
    }
    std::string describe() const override { return _base.describe(); }

  private:
    const mp4::ByteSource& _base;
    std::atomic<uint64_t>& _charged;
};

// What the candidate stage may spend, shared by all its candidates as the joiner's budget is. The
// deadline is only a safety net against a drive that stops answering.
struct CandidateBudget {
    std::atomic<uint64_t> read{0};
    uint64_t readLimit = 0;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<uint64_t> unchecked{0};
    std::atomic<bool> ranOutOfTime{false};

    void start(const DiscoveryOptions& o) {
        readLimit = o.candidateReadBytes;
        deadline = std::chrono::steady_clock::now() + o.candidateTimeLimit;
    }
    bool readsSpent() const { return read.load(std::memory_order_relaxed) >= readLimit; }
    bool outOfTime() {
        if (std::chrono::steady_clock::now() < deadline) return false;
        ranOutOfTime = true;
        return true;
    }
    bool spent() { return readsSpent() || outOfTime(); }
};

// Where an entry sits in the TeslaCam tree.
struct Place {
    bool underTeslaCam = false;
    std::optional<std::string> folder;     // canonical spelling
    std::optional<std::string> eventName;  // for SavedClips/SentryClips/<event>/<file>
};

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : path) {
        if (ch == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

Place placeOf(const std::string& path) {
    Place p;
    auto parts = splitPath(path);
    if (parts.size() < 2 || !equalsIgnoreCase(parts[0], "TeslaCam")) return p;
    p.underTeslaCam = true;
    for (const char* f : kFolders)
        if (equalsIgnoreCase(parts[1], f)) p.folder = f;
    if (p.folder && (*p.folder == "SavedClips" || *p.folder == "SentryClips") && parts.size() == 4)
        p.eventName = fs::withoutInvisibleControls(parts[2]);
    return p;
}

bool endsWithMp4(const std::string& name) {
    return name.size() > 4 && equalsIgnoreCase(name.substr(name.size() - 4), ".mp4");
}

// The name a clip is given from its entry: what can be read of it, as an MP4 file.
std::string clipFileName(const std::string& entryName) {
    std::string name = readableEntryName(entryName);
    return endsWithMp4(name) ? name : name + ".mp4";
}

uint64_t totalLength(const std::vector<Extent>& extents) {
    uint64_t n = 0;
    for (const auto& e : extents) n += e.length;
    return n;
}

std::vector<Extent> trimExtents(const std::vector<Extent>& extents, uint64_t length) {
    std::vector<Extent> out;
    for (const auto& e : extents) {
        if (length == 0) break;
        uint64_t take = std::min(e.length, length);
        out.push_back({e.sourceOffset, take});
        length -= take;
    }
    return out;
}

int rank(mp4::ClipVerdict v) {
    switch (v) {
        case mp4::ClipVerdict::intact:
            return 4;
        case mp4::ClipVerdict::partial:
            return 3;
        case mp4::ClipVerdict::mediaIncomplete:
            return 2;
        case mp4::ClipVerdict::contentFailure:
            return 1;
        case mp4::ClipVerdict::notVideo:
            return 0;
    }
    return 0;
}

// A deleted or orphaned entry that may name the data at its first cluster.
struct NameEntry {
    std::string name;
    std::optional<std::string> path;
    uint64_t size = 0;
    uint32_t firstCluster = 0;
    bool contiguousKnown = false;
    std::vector<Extent> chain;  // a resolved chain (exFAT), else empty
    bool fromOrphanDirectory = false;
    bool used = false;
    std::optional<std::string> eventName;  // the event it belongs to, when not the one its path names
};

// What the listing needs of a live file's entry, kept from the walk until the file is checked.
struct LiveFile {
    std::string name;
    std::string path;
    uint64_t size = 0;
    uint64_t claimedSize = 0;
    uint64_t entryOffset = 0;
    std::vector<Extent> extents;
    fs::ChainState chain = fs::ChainState::empty;
    bool crossLinked = false;
    bool chainUnreadable = false;  // taken as contiguous where the allocation table could not be read

    explicit LiveFile(const fs::FsEntry& e)
        : name(e.name),
          path(e.path),
          size(e.size),
          claimedSize(e.claimedSize),
          entryOffset(e.entryOffset),
          extents(e.extents),
          chain(e.chain),
          crossLinked(e.crossLinked),
          chainUnreadable(e.chainUnreadable) {}
    // Once checked, its clip's record is all that is kept.
    void release() {
        std::string().swap(name);
        std::string().swap(path);
        std::vector<Extent>().swap(extents);
    }
};

// Live clips checked and listed at once: their checks' results are held only for a batch.
constexpr size_t kLiveBatch = 512;
// The framing check of a sample reads its unit's length, header and first bytes apart: one request
// of a few KiB costs a drive what one of them does.
constexpr size_t kFramingStretchBytes = 4096;
// Texts of damage kept for the verdict (its detail is the first); the rest is only counted.
constexpr size_t kMaxDamageTexts = 64;

struct EventKey {
    std::string folder;
    std::string name;
    bool operator<(const EventKey& o) const { return std::tie(folder, name) < std::tie(o.folder, o.name); }
};

class Run {
  public:
    Run(const fs::FileSystem& volume, ScanJob* job, const DiscoveryOptions& options)
        : _fs(volume),
          _job(job),
          _options(options),
          _geo(volume.geometry()),
          _map(_geo.dataOffset, _geo.clusterSize, std::min(_geo.clusterCount, _geo.clustersInSource)) {}

    DiscoveryOutcome execute() {
        VolumeState state = readVolumeState(_fs);
        _out.filesystem = _fs.typeName();
        _out.fingerprint = state.fingerprint;
        walkTree();
        validateLiveClips();
        if (_options.includeDeleted) {
            if (_job) _job->beginDeletedValidation();
            try {
                buildIndex();
                carve();
                readOrphanDirectories();
                matchAndValidateCandidates();
                findEncryptedCandidates();
                countOverwrittenEntries();
            } catch (const ScanCancelled&) {
                // A cancel keeps what was found: the clips listed so far. The verdict stays that of the
                // structures read (a stop is no damage); the steps after it list nothing new and run to
                // their end.
                _out.searchStopped = true;
                _stopped = true;
            }
            if (_job) _job->endDeletedValidation();
        }
        finishEvents();
        sortClips();
        _out.trust = verdict(state);
        return std::move(_out);
    }

  private:
    void enter(Stage s, std::optional<uint64_t> total = std::nullopt) {
        if (_job) {
            if (!_stopped) _job->throwIfCancelled();
            _job->enterStage(s, total);
        }
    }
    void tick() {
        if (_job) {
            if (!_stopped) _job->throwIfCancelled();
            _job->advanceStage();
        }
    }

    void walkTree() {
        enter(Stage::preparing);
        fs::WalkOptions wo;
        wo.includeDeleted = _options.includeDeleted;
        wo.descendIntoDeleted = _options.includeDeleted;
        wo.resolveChains = true;
        wo.maxHeldBytes = _options.walkHeldBytes;
        bool cancelled = false;
        auto result = _fs.walk(wo, [&](const fs::FsEntry& e) {
            if (_job && _job->cancelRequested()) {
                cancelled = true;
                return false;
            }
            if (_job) _job->advanceStage();
            ++_out.stats.entriesWalked;
            onEntry(e);
            return true;
        });
        if (cancelled) throw ScanCancelled();
        _walkProblems = result.problems;
        _recordsLost = result.recordsLost;
        _out.stats.folderRecordsLost = result.recordsLost;
        // A run taken as contiguous that meets a file walked after it: the guess was wrong.
        for (LiveFile& f : _liveClips)
            if (f.chainUnreadable && std::find(result.runsTakenAsContiguousRefuted.begin(),
                                               result.runsTakenAsContiguousRefuted.end(),
                                               f.path) != result.runsTakenAsContiguousRefuted.end())
                f.crossLinked = true;
        _foldersWithRecordsLost = result.foldersWithRecordsLost;
        if (result.unreadableDirectories) {
            _damage.push_back(std::to_string(result.unreadableDirectories) + " unreadable directories");
            // Live folders: the clips they named are found by their data alone, under generated names.
            _liveAffected = true;
        }
        if (result.loopsAvoided) _damage.push_back("directory loops");
        if (const uint64_t damaged = _fs.damagedEntrySets()) {
            _damage.push_back(std::to_string(damaged) + " damaged directory entries");
            _liveAffected = true;
        }
        if (result.tooDeep)
            _damage.push_back(std::to_string(result.tooDeep) + " folders nested deeper than " +
                              std::to_string(wo.maxDepth) + " levels not read");
        if (result.stopped) _damage.push_back("directory walk stopped early");
        // Files past a folder's entry limit are live all the same: the car and other readers may
        // not see them, so the clips they name are affected.
        const std::string kind = _fs.type() == fs::FsType::exfat ? "an exFAT" : "a FAT";
        for (const auto& folder : result.foldersPastEntryLimit)
            if (std::find(result.foldersCut.begin(), result.foldersCut.end(), folder) ==
                result.foldersCut.end())
                _damage.push_back("folder " + folder + " holds more than the " +
                                  grouped(result.folderRecordLimit) + " entries " + kind +
                                  " folder can; those past them were read from its clusters");
        for (const auto& folder : result.foldersCut)
            _damage.push_back("folder " + folder + " runs on past the first " +
                              grouped(result.folderReadRecords) + " entries; those past them are not listed");
        if (result.foldersNotRead)
            _damage.push_back(std::to_string(result.foldersNotRead) +
                              " folders not read: the memory allowed for the folder walk ran out");
        if (!result.foldersPastEntryLimit.empty() || !result.foldersCut.empty() || result.foldersNotRead)
            _liveAffected = true;
    }

    // A live clip whose size its clusters cannot hold ends where its own boxes say, so that
    // the clusters after it stay free for the carver.
    fs::FsEntry withStructuralSize(const fs::FsEntry& entry) const {
        fs::FsEntry e = entry;
        if (e.isDirectory || e.extents.empty()) return e;
        mp4::ExtentByteSource view(_fs.source(), trimExtents(e.extents, e.size));
        const auto layout = mp4::BoxWalker::walkTopLevel(view, view.size());
        if (!layout.hasFtyp || layout.structuralEnd == 0 || layout.structuralEnd >= e.size) return e;
        e.size = layout.structuralEnd;
        e.extents = trimExtents(e.extents, e.size);
        return e;
    }

    void onEntry(const fs::FsEntry& walked) {
        const bool sizeDamaged = walked.claimedSize != 0 && !walked.deleted && !walked.underDeletedDirectory;
        const fs::FsEntry e = sizeDamaged ? withStructuralSize(walked) : walked;
        if (sizeDamaged) {
            noteDamage("size of " + e.path + " (" + std::to_string(e.claimedSize) +
                       " bytes) is more than its clusters hold; read as " + std::to_string(e.size) +
                       " bytes");
        }
        bool live = !e.deleted && !e.underDeletedDirectory;
        if (live) {
            for (const auto& x : e.extents) _map.addOwnedExtent(x);
            if (e.crossLinked) {
                noteDamage("cross-linked file " + e.path);
                _crossLinked.insert(_crossLinked.end(), e.extents.begin(), e.extents.end());
            }
        }
        if (e.isDirectory) {
            noteEventFolder(e, live);
            return;
        }
        Place place = placeOf(e.path);
        if (place.eventName) {
            const std::string read = *place.eventName;
            place.eventName = eventNameOf(*place.folder, read);
            if (*place.eventName != read) _renamedEventOf[e.entryOffset] = *place.eventName;
        }
        const std::string name = readableEntryName(e.name);
        if (live) {
            if (!place.folder) return;
            const bool encrypted = *place.folder == "EncryptedClips";
            const bool eventJson = place.eventName && equalsIgnoreCase(name, "event.json");
            // A damaged name does not make the bytes any less a clip.
            const bool clip = encrypted || (!eventJson && (endsWithMp4(name) || holdsMp4(e)));
            const bool noData = e.extents.empty() && e.chain != fs::ChainState::broken && !e.crossLinked;
            if (eventJson && !encrypted) {
                addEvent(*place.folder, *place.eventName, e, false);
            } else if (clip && !encrypted && noData) {
                // Nothing to list or check: an empty file is no video.
                _liveAffected = true;
            } else if (clip && _liveClips.size() + _encrypted.size() >= _options.maxClips) {
                // No more can be listed: the file is counted, not kept.
                if (!e.extents.empty()) ++_clipsNotKept;
                _liveAffected = true;
            } else if (encrypted) {
                _encrypted.emplace_back(e);
            } else if (clip) {
                _liveClips.emplace_back(e);
            }
            if (place.eventName) _eventFolders.insert({*place.folder, *place.eventName});
            return;
        }
        if (!_options.includeDeleted) return;
        if (place.eventName && equalsIgnoreCase(name, "event.json")) {
            addEvent(*place.folder, *place.eventName, e, true);
            return;
        }
        if (!endsWithMp4(name) && !(place.underTeslaCam && parseClipName(name))) return;
        if (!_fs.isDataCluster(e.firstCluster) || e.size == 0) return;
        ++_out.stats.deletedEntries;
        if (_names.size() >= _options.maxClips) {
            ++_namesNotKept;
            return;
        }
        NameEntry n;
        n.name = clipFileName(e.name);
        n.path = e.path;
        n.size = e.size;
        n.firstCluster = e.firstCluster;
        n.contiguousKnown = e.noFatChain;
        if (e.chain == fs::ChainState::resolved && totalLength(e.extents) == e.size) n.chain = e.extents;
        if (auto it = _renamedEventOf.find(e.entryOffset); it != _renamedEventOf.end())
            n.eventName = it->second;
        _names.emplace(n.firstCluster, std::move(n));
    }

    // Event folders are told apart by their place on the source: two whose names read the same
    // (names cleaned of what cannot be shown, "." and "..") are two events, the later one
    // numbered as written names are. The walk visits a folder just before what it holds.
    void noteEventFolder(const fs::FsEntry& dir, bool live) {
        auto parts = splitPath(dir.path);
        if (parts.size() != 3) return;
        Place place = placeOf(dir.path + "/x");
        if (!place.eventName) return;
        const EventKey key{*place.folder, *place.eventName};
        auto& places = _eventPlaces[key];
        std::string name = *place.eventName;
        // A deleted folder under a live one's name keeps it: the live one wins at export.
        bool taken = false;
        for (const auto& other : places)
            taken = taken || (other.live == live && other.entryOffset != dir.entryOffset);
        if (taken) {
            for (int n = 2;; ++n) {
                name = *place.eventName + " (" + std::to_string(n) + ")";
                if (!_eventPlaces.count({key.folder, name}) && !assignedEventName(key.folder, name)) break;
            }
        }
        places.push_back({dir.entryOffset, live});
        _eventNamed[key] = name;
        _assignedEvents.insert({key.folder, name});
    }

    bool assignedEventName(const std::string& folder, const std::string& name) const {
        return _assignedEvents.count({folder, name}) != 0;
    }

    // The name of the event folder instance an entry lies in (the latest one walked of its name).
    std::string eventNameOf(const std::string& folder, const std::string& name) {
        auto it = _eventNamed.find({folder, name});
        if (it == _eventNamed.end()) it = _eventNamed.emplace(EventKey{folder, name}, name).first;
        return it->second;
    }

    void addEvent(const std::string& folder, const std::string& name, const fs::FsEntry& e, bool deleted) {
        store::EventRecord r;
        r.folder = folder;
        r.name = name;
        r.sourcePath = e.path;
        r.deleted = deleted;
        std::vector<Extent> extents = e.extents;
        if (extents.empty() && _fs.isDataCluster(e.firstCluster))
            extents = _fs.contiguousExtents(e.firstCluster, e.size);
        for (const auto& x : extents) r.jsonExtents.push_back({x.sourceOffset, x.length});
        if (e.size > 0 && e.size <= kMaxEventJson && totalLength(extents) >= e.size) {
            mp4::ExtentByteSource view(_fs.source(), trimExtents(extents, e.size));
            std::string text(static_cast<size_t>(e.size), '\0');
            if (view.readExact(0, text.data(), text.size())) {
                auto parsed = nlohmann::json::parse(text, nullptr, false);
                if (parsed.is_object()) r.json = text;
            }
        }
        _eventsSeen.insert({folder, name});
        _events.push_back(std::move(r));
    }

    // Runs check(i) for every index on a few threads: each check waits mostly on its reads, so
    // several keep the source busy. Stops early once the scan is cancelled.
    void checkInParallel(size_t count, const std::function<void(size_t)>& check) {
        media::parallelFor(
            count,
            [&](size_t i) {
                if (_job && _job->cancelRequested()) return;
                check(i);
                if (_job) _job->advanceStage();
            },
            checkThreads());
        if (_job) _job->throwIfCancelled();
    }
    unsigned checkThreads() const { return _options.threads ? _options.threads : kCheckThreads; }

    // The walk flags the file that claims shared clusters second; the one that claimed them first
    // holds the very same bytes, so its chain is as much in doubt. The shared extents are sorted and
    // merged once, so a drive full of cross-links costs a search per extent, not a pass.
    void mergeCrossLinked() {
        std::sort(_crossLinked.begin(), _crossLinked.end(),
                  [](const Extent& a, const Extent& b) { return a.sourceOffset < b.sourceOffset; });
        std::vector<Extent> merged;
        for (const Extent& x : _crossLinked) {
            if (!merged.empty() && x.sourceOffset <= merged.back().sourceOffset + merged.back().length) {
                Extent& last = merged.back();
                last.length =
                    std::max(last.sourceOffset + last.length, x.sourceOffset + x.length) - last.sourceOffset;
            } else {
                merged.push_back(x);
            }
        }
        _crossLinked = std::move(merged);
    }
    bool chainDamaged(const LiveFile& e) const {
        if ((e.chain == fs::ChainState::broken && !e.chainUnreadable) || e.crossLinked) return true;
        for (const auto& mine : e.extents) {
            // The first shared extent that ends past this one's start.
            auto it =
                std::upper_bound(_crossLinked.begin(), _crossLinked.end(), mine.sourceOffset,
                                 [](uint64_t at, const Extent& x) { return at < x.sourceOffset + x.length; });
            if (it != _crossLinked.end() && it->sourceOffset < mine.sourceOffset + mine.length) return true;
        }
        return false;
    }

    bool decodes(const LiveFile& e) const { return chainDamaged(e) || e.chainUnreadable; }

    void validateLiveClips() {
        enter(Stage::preparing, _liveClips.size() + _encrypted.size());
        // The decodes of live clips on damaged chains share one budget, in the clips' order.
        const auto liveBudget = std::make_shared<media::ProofBudget>(_options.livePixels, _liveClips.size());
        mergeCrossLinked();
        for (size_t batch = 0; batch < _liveClips.size(); batch += kLiveBatch) {
            const size_t count = std::min(kLiveBatch, _liveClips.size() - batch);
            if (full()) {
                _clipsNotKept += _liveClips.size() - batch;
                _liveAffected = true;
                break;
            }
            std::vector<mp4::ClipValidation> validations(count);
            std::vector<char> triedDecode(count, 0);
            auto checkLive = [&](size_t i, bool budgetLeft) {
                const LiveFile& e = _liveClips[batch + i];
                const std::vector<Extent> extents = trimExtents(e.extents, e.size);
                const source::StretchedReads stretched(_fs.source(), extents, kFramingStretchBytes);
                mp4::ExtentByteSource view(stretched, extents);
                mp4::ValidateOptions vo;
                vo.knownLength = e.size;
                if (budgetLeft) {
                    validations[i] = leftByBudget(view, vo, _job);
                    return;
                }
                // A damaged chain, or one taken as contiguous, may have put other data in the clip:
                // its frames must decode.
                const bool decoded = decodes(e);
                bool tried = decoded;
                validations[i] = checkStructure(view, vo, decoded, _fs, extents, _job, liveBudget, batch + i,
                                                kLiveFirstFrames, &tried);
                triedDecode[i] = tried;
            };
            checkInParallel(count, [&](size_t i) { checkLive(i, false); });
            // Once every decode before them has ended: the budget's word on them no longer depends on
            // which decode ran first.
            std::vector<size_t> left;
            for (size_t i = 0; i < count; ++i)
                if (triedDecode[i] && !liveBudget->fits(batch + i)) left.push_back(i);
            media::parallelFor(
                left.size(), [&](size_t k) { checkLive(left[k], true); }, checkThreads());
            if (_job) _job->throwIfCancelled();
            for (size_t i = 0; i < count; ++i) {
                LiveFile& e = _liveClips[batch + i];
                ClipEvidence ev;
                ev.origin = ClipOrigin::live;
                ev.extents = e.extents;
                ev.layout = e.extents.size() > 1 ? ClipLayout::fatChain : ClipLayout::contiguous;
                ev.chainDamaged = chainDamaged(e);
                ev.chainUnreadable = e.chainUnreadable && !ev.chainDamaged;
                ev.sizeMismatch = e.claimedSize != 0;
                fillNames(ev, e);
                ev.validation = std::move(validations[i]);
                if (ev.chainDamaged || ev.chainUnreadable ||
                    rank(ev.validation.verdict) < rank(mp4::ClipVerdict::mediaIncomplete))
                    _liveAffected = true;
                if (ev.chainDamaged) noteDamage("damaged cluster chain of " + e.path);
                if (ev.chainUnreadable)
                    noteDamage("cluster chain of " + e.path + " cannot be read from the drive");
                const bool hasData = !e.extents.empty();
                e.release();
                if (!hasData) continue;  // no data to point at
                if (accept(std::move(ev))) ++_out.stats.liveClips;
            }
        }
        std::vector<LiveFile>().swap(_liveClips);
        for (const auto& e : _encrypted) {
            tick();
            if (e.extents.empty()) continue;
            ClipEvidence ev;
            ev.origin = ClipOrigin::live;
            ev.extents = e.extents;
            ev.layout = e.extents.size() > 1 ? ClipLayout::fatChain : ClipLayout::contiguous;
            ev.encrypted = true;
            fillNames(ev, e);
            mp4::ExtentByteSource view(_fs.source(), trimExtents(e.extents, e.size));
            uint8_t header[16];
            if (e.size >= 8192 && view.readExact(0, header, sizeof header)) {
                uint32_t x = mp4::be32(header + 8) ^ mp4::be32(header + 12);
                ev.encryptedHeaderValid = x == kEncryptedMagic;
            }
            if (!accept(std::move(ev))) continue;
            ++_out.stats.encryptedClips;
            if (_job) _job->addEncryptedFound();
        }
        std::vector<LiveFile>().swap(_encrypted);
    }

    // Whether a file's first bytes are an MP4 file header.
    bool holdsMp4(const fs::FsEntry& e) const {
        if (e.extents.empty() || e.size < 12) return false;
        uint8_t head[16];
        size_t n = std::min<uint64_t>(sizeof head, std::min(e.size, e.extents.front().length));
        return _fs.source().readExact(e.extents.front().sourceOffset, head, n) && mp4::looksLikeFtyp(head, n);
    }

    void fillNames(ClipEvidence& ev, const LiveFile& e) {
        Place place = placeOf(e.path);
        ev.name = clipFileName(e.name);
        ev.sourcePath = e.path;
        ev.folder = place.folder;
        ev.eventName = place.eventName;
        if (auto it = _renamedEventOf.find(e.entryOffset); it != _renamedEventOf.end())
            ev.eventName = it->second;
    }

    void buildIndex() {
        enter(Stage::indexing, 1);
        _map.finalize();
        if (_job) {
            _job->setFreeSpace(0, static_cast<int64_t>(_map.freeBytes()));
            _job->advanceStage();
        }
    }

    void carve() {
        if (_job) {
            _job->setTotalBytes(_fs.source().size());
            _job->startByteClock();
        }
        enter(Stage::carving);
        std::function<void(uint64_t)> onSignature;
        if (_options.atRiskRuns)
            onSignature = [this](uint64_t cluster) {
                expectClipAt(cluster);
                if (_options.afterAtRiskRuns) _options.afterAtRiskRuns();
            };
        _carved = Carver::run(_fs, _map, _job, _options.carveChunkBytes, onSignature);
        _out.stats.signatures = _carved.ftypClusters.size();
        _out.stats.bytesRead += _carved.bytesRead;
    }

    // The runs the check in place gives the clip at this header when it finds it whole, told before
    // the pass reads on past it: those of the one deleted entry that names the cluster (old folders
    // found later name only clusters no deleted entry names) when they lie in free clusters.
    void expectClipAt(uint64_t cluster) const {
        const auto [lo, hi] = _names.equal_range(static_cast<uint32_t>(cluster));
        if (lo == hi) {
            expectUnnamedClipAt(cluster);
            return;
        }
        if (std::next(lo) != hi || lo->first != cluster) return;
        const NameEntry& entry = lo->second;
        if (!namesACarClip(entry)) return;
        if (!entry.chain.empty() && !overlapsOwned(entry.chain)) {
            handOver(entry.chain);
            return;
        }
        const uint64_t start = _map.offsetOf(cluster);
        const uint64_t room = std::min(_map.offsetOf(_map.nextOwned(cluster)), volumeEnd()) - start;
        if (entry.size > 0 && entry.size <= room) handOver({{start, entry.size}});
    }

    // A header no deleted entry names: the runs the check in place gives it when its own boxes are
    // whole and bound it (the old folders that may name it are read only after the pass).
    void expectUnnamedClipAt(uint64_t cluster) const {
        const uint64_t start = _map.offsetOf(cluster);
        const uint64_t room =
            std::min(std::min(_map.offsetOf(_map.nextOwned(cluster)), volumeEnd()) - start, kMaxClipBytes);
        mp4::ExtentByteSource probe(_fs.source(), {{start, room}});
        const auto layout = mp4::BoxWalker::walkTopLevel(probe, probe.size());
        if (!layout.moov || !layout.mdat || layout.moov->toEnd || layout.mdat->toEnd || layout.truncated)
            return;
        const uint64_t end = std::max(layout.moov->end(), layout.mdat->end());
        if (end <= room) handOver({{start, end}});
    }

    void readOrphanDirectories() {
        // Without the volume's geometry an old entry's cluster number points nowhere known.
        if (_fs.type() == fs::FsType::none) return;
        uint64_t cs = _geo.clusterSize;
        enter(Stage::orphanDirectory, _carved.directoryClusters.size() * cs);
        std::vector<uint8_t> buf(cs);
        for (uint64_t c : _carved.directoryClusters) {
            if (_job) _job->throwIfCancelled();
            if (!_fs.source().readExact(_map.offsetOf(c), buf.data(), buf.size())) continue;
            std::vector<OrphanEntry> found;
            if (_fs.type() == fs::FsType::exfat)
                found = OrphanDirectory::parseExfat(buf.data(), buf.size(), c);
            else
                found = OrphanDirectory::parseFat(buf.data(), buf.size(), c);
            for (auto& o : found) {
                o.name = readableEntryName(o.name);
                if (!endsWithMp4(o.name) || !_fs.isDataCluster(o.firstCluster)) continue;
                if (_names.count(static_cast<uint32_t>(o.firstCluster))) continue;
                ++_out.stats.orphanEntries;
                if (_names.size() >= _options.maxClips) {
                    ++_namesNotKept;
                    continue;
                }
                NameEntry n;
                n.name = o.name;
                n.size = o.size;
                n.firstCluster = static_cast<uint32_t>(o.firstCluster);
                n.contiguousKnown = o.contiguous;
                n.fromOrphanDirectory = true;
                _names.emplace(n.firstCluster, std::move(n));
            }
            if (_job) _job->advanceStage(cs);
        }
    }

    // The entry that best names the data at cluster c, if any.
    NameEntry* nameFor(uint64_t c, uint64_t structuralLength) {
        auto [lo, hi] = _names.equal_range(static_cast<uint32_t>(c));
        NameEntry* best = nullptr;
        for (auto it = lo; it != hi; ++it) {
            if (it->second.used) continue;
            if (!best || (it->second.size == structuralLength && best->size != structuralLength))
                best = &it->second;
        }
        return best;
    }

    struct Attempt {
        std::vector<Extent> extents;
        ClipLayout layout = ClipLayout::contiguous;
        mp4::ClipValidation validation;
        bool clipped = false;
        // Runs taken from free clusters: whether every sample checks out where they put it.
        bool joinProven = false;
        std::string continuationProblem;
        // The length its record gives, when only the first of its clusters are still its own.
        std::optional<uint64_t> remnantOf;
    };

    // Its reads are charged to `reads`, else to the candidates' budget.
    Attempt tryLayout(std::vector<Extent> extents, ClipLayout layout, std::optional<uint64_t> knownLength,
                      mp4::SampleCheck check = mp4::SampleCheck::sampled, bool decode = false,
                      std::atomic<uint64_t>* reads = nullptr) const {
        Attempt a;
        a.layout = layout;
        const source::StretchedReads stretched(_fs.source(), extents, kFramingStretchBytes);
        mp4::ExtentByteSource view(stretched, extents);
        ChargedSource charged(view, reads ? *reads : _candidateBudget.read);
        mp4::ValidateOptions vo;
        vo.check = check;
        vo.knownLength = knownLength;
        a.validation = checkStructure(charged, vo, decode, _fs, extents, _job);
        uint64_t length = a.validation.length;
        if (knownLength && a.validation.verdict != mp4::ClipVerdict::notVideo) {
            // An entry's size is the file's length, provided all of it is there.
            if (totalLength(extents) >= *knownLength) length = *knownLength;
        }
        if (a.validation.verdict == mp4::ClipVerdict::mediaIncomplete &&
            (!knownLength || totalLength(extents) < *knownLength))
            length = a.validation.mediaEnd;
        if (knownLength && length == *knownLength &&
            a.validation.verdict == mp4::ClipVerdict::mediaIncomplete) {
            if (const auto own = ownMediaEnd(view, a.validation, *knownLength)) {
                length = *own;
                a.remnantOf = *knownLength;
            }
        }
        a.extents = trimExtents(extents, length);
        return a;
    }

    // Where a clip without its index stops being its own: its media units break off inside the media
    // box, and what follows is no unit of it (other data took its clusters, as opposed to a recording
    // cut short, whose last unit is only incomplete). The clusters up to the last unit that begins
    // in its own data are its own; nullopt when its media runs on.
    std::optional<uint64_t> ownMediaEnd(const mp4::ByteSource& view, const mp4::ClipValidation& v,
                                        uint64_t knownLength) const {
        const auto& mdat = v.layout.mdat;
        if (!mdat) return std::nullopt;
        const uint64_t mediaLimit = std::min(knownLength, mdat->toEnd ? knownLength : mdat->end());
        const bool hevc = v.codec == "hevc";
        uint32_t units = 0;
        bool key = false;
        if (v.mediaEnd >= mediaLimit || v.mediaEnd <= mdat->payloadOffset() ||
            (mp4::ClipValidator::walkNalUnits(view, v.mediaEnd, mdat->toEnd ? knownLength : mdat->end(), hevc,
                                              units, key),
             units > 0))
            return std::nullopt;
        // The last unit walked may run into the other data; its header lies in the clip's own cluster.
        const uint64_t lastUnit =
            mp4::ClipValidator::walkNalUnits(view, mdat->payloadOffset(), v.mediaEnd - 1, hevc, units, key);
        const uint64_t cs = _geo.clusterSize;
        const uint64_t own = std::min(knownLength, (lastUnit + (hevc ? 6 : 5) + cs - 1) / cs * cs);
        return own < knownLength ? std::optional(own) : std::nullopt;
    }

    // One carved signature on its way to becoming a clip.
    struct Candidate {
        uint64_t cluster = 0;
        uint64_t room = 0;  // bytes up to the next live file's clusters or the volume's end
        // Where its boxes end when its index and its media box are both whole: its samples can
        // lie nowhere past it, whatever free room follows.
        std::optional<uint64_t> boxesEnd;
        NameEntry* entry = nullptr;
        Attempt attempt;
        bool needsAlternative = false;
        // A check it was due was left when the budget ran out: it counts once in the verdict, however
        // many of its checks were left.
        bool unchecked = false;
    };

    void matchAndValidateCandidates() {
        if (_job) _job->setCandidatesTotal(static_cast<int64_t>(_carved.ftypClusters.size()));
        _candidateBudget.start(_options);
        addUnreadableHeads();
        std::vector<Candidate> candidates = matchNames();
        validateInPlace(candidates);
        collectForeignData(candidates);
        tryFreeClusterRuns(candidates);
        joinRunsAroundOtherData(candidates);
        applyNames(candidates);
        for (const Candidate& c : candidates) _candidateBudget.unchecked += c.unchecked;
    }

    uint64_t volumeEnd() const { return _map.offsetOf(_map.endCluster()); }

    // Whether the drive could not give the first bytes of a cluster, where a clip's header is.
    bool headUnreadable(uint64_t cluster) const {
        return !_fs.source().unreadableWithin(_map.offsetOf(cluster), 12).empty();
    }

    // A deleted entry names a clip at a free cluster whose header the drive cannot read: no signature
    // was seen there, and the clip is a candidate all the same.
    void addUnreadableHeads() {
        auto& sigs = _carved.ftypClusters;
        std::vector<uint64_t> heads;
        for (const auto& [cluster, entry] : _names) {
            if (!namesACarClip(entry) || !_fs.isDataCluster(cluster) || cluster >= _map.endCluster())
                continue;
            if (_map.isOwned(cluster) || !headUnreadable(cluster)) continue;
            if (!heads.empty() && heads.back() == cluster) continue;
            heads.push_back(cluster);
        }
        if (heads.empty()) return;
        sigs.insert(sigs.end(), heads.begin(), heads.end());
        std::sort(sigs.begin(), sigs.end());
        sigs.erase(std::unique(sigs.begin(), sigs.end()), sigs.end());
    }

    // Names first: the entry whose first cluster holds the signature; when several do, the one
    // whose size the file's own boxes confirm.
    std::vector<Candidate> matchNames() {
        const auto& sigs = _carved.ftypClusters;
        enter(Stage::filenames, sigs.size());
        std::vector<Candidate> out(sigs.size());
        for (size_t i = 0; i < sigs.size(); ++i) {
            tick();
            Candidate& c = out[i];
            c.cluster = sigs[i];
            uint64_t start = _map.offsetOf(c.cluster);
            uint64_t runEnd = std::min(_map.offsetOf(_map.nextOwned(c.cluster)), volumeEnd());
            c.room = runEnd - start;
            mp4::ExtentByteSource probe(_fs.source(), {{start, std::min(c.room, kMaxClipBytes)}});
            auto layout = mp4::BoxWalker::walkTopLevel(probe, probe.size());
            if (layout.moov && layout.mdat && !layout.moov->toEnd && !layout.mdat->toEnd && !layout.truncated)
                c.boxesEnd = std::max(layout.moov->end(), layout.mdat->end());
            c.entry = nameFor(c.cluster, layout.structuralEnd);
            if (c.entry) c.entry->used = true;
        }
        return out;
    }

    // Clips that deleted entries name as the car's go first, then other named files, then the
    // anonymous: a budget spent on decoys never leaves a clip a deleted entry names unchecked.
    static std::vector<Candidate*> namedFirst(std::vector<Candidate>& candidates) {
        auto rankOf = [](const Candidate& c) {
            if (!c.entry) return 2;
            const bool car = parseClipName(c.entry->name).has_value() ||
                             (c.entry->path && placeOf(*c.entry->path).underTeslaCam);
            return car ? 0 : 1;
        };
        std::vector<Candidate*> order;
        for (int r = 0; r < 3; ++r)
            for (Candidate& c : candidates)
                if (rankOf(c) == r) order.push_back(&c);
        return order;
    }

    // A deleted entry keeps the clip it names only when the name or its folder is the car's.
    static bool namesACarClip(const NameEntry& entry) {
        return parseClipName(entry.name).has_value() || (entry.path && placeOf(*entry.path).underTeslaCam);
    }

    void handOver(const std::vector<Extent>& extents) const {
        if (_options.atRiskRuns) _options.atRiskRuns(extents);
    }

    // The clip as its entry describes it, or contiguous from its first cluster. The checks run a wave
    // at a time and each counts its own reads; one is taken while the reads of those taken before it,
    // in this order, are within the budget, as if they ran one after another: which candidates the
    // budget leaves depends on the drive's bytes, not on which check ran first.
    void validateInPlace(std::vector<Candidate>& candidates) {
        enter(Stage::validating, candidates.size());
        const std::vector<Candidate*> order = namedFirst(candidates);
        for (size_t wave = 0; wave < order.size(); wave += kCheckWave) {
            const size_t count = std::min(kCheckWave, order.size() - wave);
            std::vector<std::atomic<uint64_t>> reads(count);
            const bool spent = _candidateBudget.readsSpent();
            checkInParallel(count, [&](size_t i) {
                Candidate& c = *order[wave + i];
                if (spent || _candidateBudget.outOfTime())
                    c.unchecked = true;
                else
                    checkInPlace(c, reads[i]);
                if (_job) _job->addCandidateChecked();
            });
            for (size_t i = 0; i < count; ++i) {
                Candidate& c = *order[wave + i];
                if (c.unchecked) continue;
                if (_candidateBudget.readsSpent()) {
                    c.attempt = Attempt{};
                    c.needsAlternative = false;
                    c.unchecked = true;
                    continue;
                }
                _candidateBudget.read += reads[i].load();
                // Whole where it lies: no later step looks for other runs of it.
                const Attempt& a = c.attempt;
                if (a.validation.verdict == mp4::ClipVerdict::intact && !a.extents.empty() &&
                    (!c.entry || namesACarClip(*c.entry)))
                    handOver(a.extents);
            }
        }
    }

    void checkInPlace(Candidate& c, std::atomic<uint64_t>& reads) const {
        const auto sampled = mp4::SampleCheck::sampled;
        NameEntry* entry = c.entry;
        uint64_t start = _map.offsetOf(c.cluster);
        bool roomEndsAtLiveData = start + c.room < volumeEnd();
        Attempt& a = c.attempt;
        if (entry && !entry->chain.empty() && !overlapsOwned(entry->chain)) {
            a = tryLayout(entry->chain,
                          entry->chain.size() > 1 ? ClipLayout::fatChain : ClipLayout::contiguous,
                          entry->size, sampled, false, &reads);
        } else if (entry) {
            a = tryLayout({{start, std::min(entry->size, c.room)}}, ClipLayout::contiguous, entry->size,
                          sampled, false, &reads);
            a.clipped = entry->size > c.room;
        } else if (c.boxesEnd && *c.boxesEnd <= std::min(c.room, kMaxClipBytes)) {
            // Its own boxes bound it: an index claiming more samples than they hold is refused
            // before it is resolved, and no live file cut it short.
            a = tryLayout({{start, *c.boxesEnd}}, ClipLayout::contiguous, std::nullopt, sampled, false,
                          &reads);
        } else {
            a = tryLayout({{start, std::min(c.room, kMaxClipBytes)}}, ClipLayout::contiguous, std::nullopt,
                          sampled, false, &reads);
            a.clipped = roomEndsAtLiveData &&
                        (a.validation.layout.truncated || a.validation.verdict != mp4::ClipVerdict::intact);
        }
        c.needsAlternative = a.clipped && a.validation.verdict != mp4::ClipVerdict::intact;
    }

    // A clip cut short by a live file's clusters most likely went on in the free clusters after them.
    void tryFreeClusterRuns(std::vector<Candidate>& candidates) {
        std::vector<Candidate*> wanting;
        for (Candidate* c : namedFirst(candidates))
            if (c->needsAlternative) wanting.push_back(c);
        enter(Stage::planningDeleted, wanting.size());
        std::vector<std::pair<Candidate*, std::vector<Extent>>> plans;
        for (Candidate* c : wanting) {
            tick();
            uint64_t want = c->entry ? c->entry->size : kMaxClipBytes;
            auto extents = _map.freeRunExtents(c->cluster, want);
            if (extents.size() > 1) plans.emplace_back(c, std::move(extents));
        }
        enter(Stage::evaluatingDeleted, plans.size());
        for (auto& [c, extents] : plans) {
            tick();
            if (_candidateBudget.spent()) {
                c->unchecked = true;
                continue;
            }
            Attempt alt = tryLayout(std::move(extents), ClipLayout::freeClusterRun,
                                    c->entry ? std::optional<uint64_t>(c->entry->size) : std::nullopt);
            if (alt.validation.verdict == mp4::ClipVerdict::intact) {
                // A spread of samples passed but not every one: the runs are not the clip's.
                const uint64_t length = totalLength(alt.extents);
                alt = tryLayout(alt.extents, ClipLayout::freeClusterRun, length, mp4::SampleCheck::full);
                alt.joinProven = alt.validation.verdict == mp4::ClipVerdict::intact &&
                                 layoutProven(_fs.source(), alt.extents, length);
            }
            if (!alt.joinProven)
                alt.continuationProblem = "the free clusters after the live files do not continue it";
            if (rank(alt.validation.verdict) > rank(c->attempt.validation.verdict))
                c->attempt = std::move(alt);
        }
    }

    // What no run of another clip may overlap: live files, every clip's first cluster, and the clips
    // found whole where they lie.
    void collectForeignData(const std::vector<Candidate>& candidates) {
        ByteRanges ranges;
        const uint64_t cs = _geo.clusterSize;
        for (const auto& [first, end] : _map.ownedRuns())
            ranges.emplace_back(_map.offsetOf(first), _map.offsetOf(end));
        for (uint64_t c : _carved.ftypClusters) ranges.emplace_back(_map.offsetOf(c), _map.offsetOf(c) + cs);
        for (uint64_t c : _carved.encryptedClusters)
            ranges.emplace_back(_map.offsetOf(c), _map.offsetOf(c) + cs);
        for (const Candidate& c : candidates) {
            if (c.attempt.validation.verdict != mp4::ClipVerdict::intact) continue;
            for (const auto& e : c.attempt.extents)
                ranges.emplace_back(e.sourceOffset,
                                    _map.offsetOf(_map.clusterAt(e.sourceOffset + e.length - 1)) + cs);
        }
        _foreign = mergeRanges(std::move(ranges));
    }

    // A clip that is still not whole may have been written around other data, also data no longer
    // marked live (a quick-formatted drive): its runs are searched for and taken only when its own movie
    // index proves them. Named clips go first; a carved head without its index follows, its index
    // looked for where its media box ends, and only a proven join is taken for it.
    void joinRunsAroundOtherData(std::vector<Candidate>& candidates) {
        enter(Stage::evaluatingContinuation, candidates.size());
        RunJoinOptions o;
        o.clusterSize = _geo.clusterSize;
        o.dataBegin = _map.offsetOf(_map.firstCluster());
        o.searchEnd = volumeEnd();
        o.foreign = &_foreign;
        if (_carved.indexHeadersComplete) o.indexHeaders = &_carved.indexHeaders;
        _joinBudget.deadline = std::chrono::steady_clock::now() + _options.joinTimeLimit;
        // Each search reads its clip a few times over: on a drive written full after a format,
        // a fixed amount would leave most of its clips unjoined. As much as the volume holds is
        // still bounded.
        _joinBudget.readBytes =
            _options.joinReadBytes.value_or(std::max(_joinBudget.readBytes, volumeEnd() - o.dataBegin));
        for (Candidate* candidate : namedFirst(candidates)) {
            Candidate& c = *candidate;
            tick();
            const auto verdict = c.attempt.validation.verdict;
            if (c.attempt.joinProven || verdict == mp4::ClipVerdict::intact ||
                verdict == mp4::ClipVerdict::notVideo)
                continue;
            if (c.entry ? c.entry->size <= _geo.clusterSize : verdict != mp4::ClipVerdict::mediaIncomplete)
                continue;
            if (_joinBudget.spent()) {
                // Not searched: the clip does not say it was interrupted, nor that its rest is gone.
                c.attempt.continuationProblem =
                    _joinBudget.outOfTime()
                        ? "not checked: the check ran out of time"
                        : "the scan's budget for searching free clusters ran out before it";
                continue;
            }
            o.knownLength = c.entry ? c.entry->size : 0;
            auto found = joinRuns(_fs.source(), _map.offsetOf(c.cluster), o, _joinBudget);
            if (found.proven && !overlapsOwned(*found.proven)) {
                const uint64_t length = c.entry ? c.entry->size : totalLength(*found.proven);
                // Its frames are decoded with the other clips at risk: its runs are handed over once
                // it is listed, proven while the listing reads on or else by the finish.
                Attempt joined = tryLayout(std::move(*found.proven), ClipLayout::freeClusterRun, length,
                                           mp4::SampleCheck::full);
                joined.joinProven = joined.validation.verdict == mp4::ClipVerdict::intact;
                if (joined.joinProven) {
                    // Its runs are no candidates for the next clip.
                    ByteRanges taken = _foreign;
                    for (const auto& e : joined.extents)
                        taken.emplace_back(e.sourceOffset, e.sourceOffset + e.length);
                    _foreign = mergeRanges(std::move(taken));
                    c.attempt = std::move(joined);
                    continue;
                }
                // The index places every sample but frames in the runs do not check out: what plays
                // from the start is kept, the join is not called proven.
                if (joined.validation.verdict == mp4::ClipVerdict::partial &&
                    rank(joined.validation.verdict) > rank(c.attempt.validation.verdict)) {
                    joined.continuationProblem = "frames in the runs found after it do not check out";
                    c.attempt = std::move(joined);
                    continue;
                }
            }
            if (!c.entry) {
                if (found.indexLooked) c.attempt.continuationProblem = found.problem;
                continue;
            }
            if (found.unproven && !overlapsOwned(*found.unproven)) {
                Attempt partial = tryLayout(std::move(*found.unproven), ClipLayout::freeClusterRun,
                                            c.entry->size, mp4::SampleCheck::full);
                partial.continuationProblem = found.problem;
                if (partial.validation.verdict != mp4::ClipVerdict::intact &&
                    rank(partial.validation.verdict) > rank(c.attempt.validation.verdict)) {
                    c.attempt = std::move(partial);
                    continue;
                }
            }
            if (c.attempt.continuationProblem.empty()) c.attempt.continuationProblem = found.problem;
        }
    }

    void applyNames(std::vector<Candidate>& candidates) {
        enter(Stage::applyingNames, candidates.size());
        for (Candidate& c : candidates) {
            tick();
            Attempt& a = c.attempt;
            NameEntry* entry = c.entry;
            int r = rank(a.validation.verdict);
            // A named clip whose movie index was read but whose frames are refused (for their picture
            // size, their framing) is the clip still: listed with its reason.
            const bool refused =
                entry && parseClipName(entry->name).has_value() &&
                a.validation.verdict == mp4::ClipVerdict::contentFailure &&
                ((a.validation.layout.moov && a.validation.sampleCount > 0) ||
                 std::any_of(a.validation.notes.begin(), a.validation.notes.end(),
                             [](const std::string& n) { return mp4::isPictureTooLarge(n); }));
            // A clip its deleted entry names, whose header the drive cannot read: listed as its entry
            // gives it, with what could not be read.
            const bool unreadableHead = entry && namesACarClip(*entry) && headUnreadable(c.cluster) &&
                                        rank(a.validation.verdict) <= rank(mp4::ClipVerdict::contentFailure);
            if (unreadableHead) {
                a.extents = {{_map.offsetOf(c.cluster), std::min(entry->size, c.room)}};
                a.clipped = entry->size > c.room;
            }
            // Not a clip: other data, a foreign video, or media that did not survive.
            if ((r <= rank(mp4::ClipVerdict::contentFailure) && !refused && !unreadableHead) ||
                a.extents.empty() || (entry && !namesACarClip(*entry))) {
                ++_out.stats.rejectedCandidates;
                continue;
            }
            ClipEvidence ev;
            ev.extents = a.extents;
            ev.layout = a.layout;
            ev.validation = a.validation;
            ev.clippedAtLiveData = a.clipped && a.layout == ClipLayout::contiguous && entry &&
                                   entry->size > totalLength(a.extents);
            ev.joinProven = a.joinProven;
            if (a.remnantOf) {
                const uint64_t cs = _geo.clusterSize;
                ev.remnantClusters = {{(totalLength(a.extents) + cs - 1) / cs, (*a.remnantOf + cs - 1) / cs}};
            }
            if (!a.continuationProblem.empty() && a.validation.verdict != mp4::ClipVerdict::intact)
                ev.continuationProblem = a.continuationProblem;
            if (entry) {
                nameFromEntry(ev, *entry);
                ev.sizeMismatch = a.validation.verdict == mp4::ClipVerdict::intact &&
                                  a.validation.layout.structuralEnd != entry->size;
            } else {
                ev.origin = ClipOrigin::carved;
            }
            if (accept(std::move(ev))) ++(entry ? _out.stats.matchedDeleted : _out.stats.carvedUnnamed);
        }
    }

    // Encrypted clips cannot be checked by their boxes; their header gives their length, and the
    // header's fields must hold together before the clusters after it are taken as the clip.
    void findEncryptedCandidates() {
        const auto& heads = _carved.encryptedClusters;
        enter(Stage::validating, heads.size());
        for (uint64_t cluster : heads) {
            tick();
            const std::optional<uint64_t> length = encryptedLengthAt(cluster);
            if (!length) {
                ++_out.stats.rejectedCandidates;
                continue;
            }
            const uint64_t start = _map.offsetOf(cluster);
            const uint64_t room = std::min(_map.offsetOf(_map.nextOwned(cluster)), volumeEnd()) - start;
            NameEntry* entry = nameFor(cluster, *length);
            if (entry && entry->size != *length) {
                // The clip's own entry disagrees with its header: neither can be trusted.
                if (entry->path &&
                    placeOf(*entry->path).folder == std::optional<std::string>("EncryptedClips")) {
                    ++_out.stats.rejectedCandidates;
                    continue;
                }
                entry = nullptr;
            }
            ClipEvidence ev;
            ev.encrypted = true;
            ev.encryptedHeaderValid = true;
            if (entry && !entry->chain.empty() && !overlapsOwned(entry->chain)) {
                ev.extents = entry->chain;
                ev.layout = entry->chain.size() > 1 ? ClipLayout::fatChain : ClipLayout::contiguous;
            } else if (*length <= room) {
                ev.extents = {{start, *length}};
            } else {
                // Written around a live file: the rest lies in the free clusters after it.
                ev.extents = _map.freeRunExtents(cluster, *length);
                ev.layout = ClipLayout::freeClusterRun;
            }
            if (totalLength(ev.extents) < *length) {
                ++_out.stats.rejectedCandidates;
                continue;
            }
            if (entry) {
                entry->used = true;
                nameFromEntry(ev, *entry);
            } else {
                ev.origin = ClipOrigin::carved;
            }
            if (!accept(std::move(ev))) continue;
            ++(entry ? _out.stats.matchedDeleted : _out.stats.carvedUnnamed);
            ++_out.stats.encryptedClips;
            if (_job) _job->addEncryptedFound();
        }
    }

    // The whole file's length as a valid header gives it, or none.
    std::optional<uint64_t> encryptedLengthAt(uint64_t cluster) const {
        mp4::ExtentByteSource view(_fs.source(), _map.freeRunExtents(cluster, crypto::layout::kHeaderSize));
        std::vector<uint8_t> header(crypto::layout::kHeaderSize);
        if (!view.readExact(0, header.data(), header.size())) return std::nullopt;
        const uint64_t plainSize = mp4::be64(header.data());
        if (plainSize == 0 || plainSize > kMaxClipBytes) return std::nullopt;
        const uint64_t length = crypto::layout::kHeaderSize +
                                crypto::EncryptedHeader::pagesFor(plainSize) * crypto::layout::kPageSize;
        try {
            crypto::EncryptedHeader::parse(header.data(), length);
        } catch (const crypto::EncryptedClipError&) {
            return std::nullopt;
        }
        return length;
    }

    static void nameFromEntry(ClipEvidence& ev, const NameEntry& entry) {
        ev.origin = entry.fromOrphanDirectory ? ClipOrigin::orphanEntry : ClipOrigin::deletedEntry;
        ev.name = entry.name;
        if (!entry.path) return;
        Place place = placeOf(*entry.path);
        ev.sourcePath = entry.path;
        ev.folder = place.folder;
        ev.eventName = entry.eventName ? entry.eventName : place.eventName;
    }

    bool overlapsOwned(const std::vector<Extent>& extents) const {
        for (const auto& e : extents)
            if (_map.overlapsOwned(e.sourceOffset, e.length)) return true;
        return false;
    }

    void countOverwrittenEntries() {
        for (const auto& [cluster, n] : _names)
            if (!n.used && !n.fromOrphanDirectory) ++_out.stats.overwrittenEntries;
    }

    // Whether the scan keeps no more clips.
    bool full() const { return _out.clips.size() >= _options.maxClips; }

    // Lists a clip, unless the scan already holds as many as it keeps; false then.
    bool accept(ClipEvidence ev) {
        if (full()) {
            ++_clipsNotKept;
            if (ev.origin == ClipOrigin::live) _liveAffected = true;
            return false;
        }
        // Its reads are done: what of its bytes the drive could not read is known now.
        ev.unreadable = mp4::ExtentByteSource(_fs.source(), ev.extents).unreadableWithin(0, UINT64_MAX);
        if (!ev.unreadable.empty() && ev.origin == ClipOrigin::live) _liveAffected = true;
        _out.clips.push_back(assembleClip(ev));
        // Its runs are final now, also those joined late in the listing.
        const store::ClipRecord& listed = _out.clips.back();
        if (listed.facts.origin == store::Origin::deleted && !listed.encrypted &&
            (listed.facts.assessment == store::Assessment::intact ||
             listed.facts.assessment == store::Assessment::partial))
            handOver(ev.extents);
        if (_job) _job->addClipsFound();
        return true;
    }

    void noteDamage(std::string text) {
        if (_damage.size() < kMaxDamageTexts) _damage.push_back(std::move(text));
    }

    void finishEvents() {
        for (const auto& key : _eventFolders) {
            if (_eventsSeen.count(key)) continue;
            store::EventRecord r;
            r.folder = key.folder;
            r.name = key.name;
            _events.push_back(std::move(r));
        }
        _out.events = std::move(_events);
    }

    void sortClips() {
        enter(Stage::inferring, _out.clips.size());
        std::stable_sort(_out.clips.begin(), _out.clips.end(), [](const auto& a, const auto& b) {
            int64_t ta = a.facts.factTime.value_or(INT64_MAX), tb = b.facts.factTime.value_or(INT64_MAX);
            if (ta != tb) return ta < tb;
            if (a.camera != b.camera) return a.camera < b.camera;
            return a.diskOffset < b.diskOffset;
        });
        // Two clips cannot share an id; a rare collision gets the position added.
        std::set<std::string> ids;
        for (size_t i = 0; i < _out.clips.size(); ++i) {
            tick();
            auto& c = _out.clips[i];
            if (!ids.insert(c.id).second) {
                c.id = clipIdFor(c.diskOffset, c.size, c.filename + "#" + std::to_string(i));
                ids.insert(c.id);
            }
        }
    }

    TrustVerdict verdict(const VolumeState& state) {
        TrustVerdict t;
        std::vector<std::string> problems = _damage;
        for (const auto& p : _walkProblems) problems.push_back(p);
        if (_clipsNotKept)
            problems.push_back(std::to_string(_clipsNotKept) + " clips past the first " +
                               grouped(_options.maxClips) + " not listed: one scan keeps at most that many");
        if (_namesNotKept)
            problems.push_back(std::to_string(_namesNotKept) + " deleted entries past the first " +
                               grouped(_options.maxClips) +
                               " not kept: the clips they name are listed without their names");
        if (const uint64_t unchecked = _candidateBudget.unchecked.load())
            problems.push_back(std::to_string(unchecked) + " of " +
                               std::to_string(_carved.ftypClusters.size()) +
                               (_candidateBudget.ranOutOfTime
                                    ? " clip headers in free space not checked: the check ran out of time"
                                    : " clip headers in free space not checked: the reads allowed for "
                                      "them ran out"));
        // Without a file system, that is what the user must hear first.
        const auto& notes = _fs.mountNotes();
        problems.insert(_fs.type() == fs::FsType::none ? problems.begin() : problems.end(), notes.begin(),
                        notes.end());
        // What the drive could not read comes first: the rest may follow from it.
        _out.stats.structuresStart = _geo.volumeOffset;
        _out.stats.structuresEnd = _geo.dataOffset;
        const auto lost = _fs.source().unreadableWithin(0, _fs.source().size());
        if (!lost.empty()) {
            uint64_t bytes = 0;
            for (const auto& u : lost) bytes += u.length;
            _out.stats.unreadableBytes = bytes;
            std::string said = source::driveUnreadableText(lost, _geo.volumeOffset, _geo.dataOffset);
            // The folders' records after them were read on: only the entries on them are lost.
            if (_recordsLost && !_foldersWithRecordsLost.empty()) {
                const size_t others = _foldersWithRecordsLost.size() - 1;
                said += "; " + grouped(_recordsLost) +
                        (_recordsLost == 1 ? " folder record" : " folder records") + " on it, in " +
                        _foldersWithRecordsLost.front() +
                        (others ? " and " + std::to_string(others) +
                                      (others == 1 ? " other folder" : " other folders")
                                : std::string());
            }
            problems.insert(problems.begin(), said);
        }
        if (!problems.empty()) {
            t.state = TrustState::degraded;
            // Every cut is named, the first the one the user must hear first; a drive made to hold
            // thousands of them has the rest counted.
            constexpr size_t kNamed = 16;
            for (size_t i = 0; i < problems.size() && i < kNamed; ++i)
                t.detail += (i == 0 ? "" : "; ") + problems[i];
            if (problems.size() > kNamed)
                t.detail += "; and " + std::to_string(problems.size() - kNamed) + " more";
            t.liveClipsAffected = _liveAffected || _fs.type() == fs::FsType::none;
        } else if (state.dirty) {
            t.state = TrustState::dirtyOnly;
            t.detail = "volume not cleanly unmounted";
        } else {
            t.state = TrustState::complete;
        }
        return t;
    }

    const fs::FileSystem& _fs;
    ScanJob* _job;
    DiscoveryOptions _options;
    const fs::VolumeGeometry& _geo;
    ClusterMap _map;
    DiscoveryOutcome _out;
    std::vector<LiveFile> _liveClips;
    std::vector<LiveFile> _encrypted;
    uint64_t _clipsNotKept = 0;
    uint64_t _namesNotKept = 0;        // deleted and orphaned entries past what the scan keeps
    std::vector<Extent> _crossLinked;  // the extents of live files the walk found cross-linked
    std::multimap<uint32_t, NameEntry> _names;
    std::vector<store::EventRecord> _events;
    std::set<EventKey> _eventFolders;
    std::set<EventKey> _eventsSeen;
    struct EventPlace {
        uint64_t entryOffset = 0;
        bool live = false;
    };
    std::map<EventKey, std::vector<EventPlace>> _eventPlaces;  // by the name the folder reads as
    std::map<EventKey, std::string> _eventNamed;  // that name to the event's name (latest folder walked)
    std::set<EventKey> _assignedEvents;
    std::map<uint64_t, std::string> _renamedEventOf;  // entry offset to a numbered event's name
    CarveResult _carved;
    ByteRanges _foreign;
    JoinBudget _joinBudget;
    mutable CandidateBudget _candidateBudget;
    std::vector<std::string> _damage;
    std::vector<std::string> _walkProblems;
    uint64_t _recordsLost = 0;  // records of live folders on sectors that cannot be read
    std::vector<std::string> _foldersWithRecordsLost;
    bool _liveAffected = false;
    // Cancelled during the search: what is left runs without asking the job again.
    bool _stopped = false;
};

}  // namespace

DiscoveryEngine::DiscoveryEngine(const fs::FileSystem& volume, ScanJob* job, DiscoveryOptions options)
    : _volume(volume), _job(job), _options(options) {}

DiscoveryOutcome DiscoveryEngine::run() { return Run(_volume, _job, _options).execute(); }

}  // namespace quintrel::scan
