#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "scan/scan_service.h"
#include "store/clip_record.h"

namespace quintrel::scan {

// Same indices as the wire's metadata trust states.
enum class TrustState : int32_t { unknown, complete, dirtyOnly, degraded, differentVolume };

struct TrustVerdict {
    TrustState state = TrustState::unknown;
    std::string detail;
    bool liveClipsAffected = false;
};

struct DiscoveryOptions {
    // Deleted entries, old directory records and carving of free clusters; off for live-only scans.
    bool includeDeleted = true;
    size_t carveChunkBytes = 8u << 20;
    // What checking the carved candidates may read, all of them together; candidates left when it
    // runs out are not checked, and the verdict says so. It leaves room for a large drive's own
    // clips: it stops hostile sets, not real ones.
    uint64_t candidateReadBytes = 16ull << 30;
    // Safety nets against a drive that stops answering, not budgets: what a scan finds is decided
    // by what it reads. A check they stop is not made, and says so.
    std::chrono::seconds candidateTimeLimit{std::chrono::hours(6)};
    std::chrono::seconds joinTimeLimit{std::chrono::hours(6)};
    // What the searches for the runs of clips written around other data may read, all of them
    // together; unset: as much as the volume holds, and no less than 512 MiB. A clip the search
    // never reached says so.
    std::optional<uint64_t> joinReadBytes;
    // What the decodes of live clips on damaged chains may decode, all of them together.
    uint64_t livePixels = 5'000'000'000'000;
    // Checks run at once (0: the default); what a scan finds does not depend on it.
    unsigned threads = 0;
    // The clips one scan lists at most (live clips first), and the deleted entries it keeps to name
    // them: a drive's own clips stay far below it, a folder of millions of files does not take the
    // scan's memory with it. Those past it are counted in the verdict.
    size_t maxClips = 200'000;
    // What the folder walk may hold at once (fs::WalkOptions::maxHeldBytes).
    uint64_t walkHeldBytes = fs::WalkOptions{}.maxHeldBytes;
    // Told the runs of deleted clips the listing is to give as intact or partial, so that their
    // proofs may start while the listing reads on: the runs of a clip whole where its deleted entry
    // says it lies as the pass over the free clusters finds its header; the runs of one found whole
    // where it lies once checked, which no later step changes; and those of every other clip at
    // risk as it is listed. A proof belongs to the runs it read: the first may name runs the listing
    // does not give in the end, and a proof of those is of no clip. Called from the listing's threads.
    std::function<void(const std::vector<source::Extent>&)> atRiskRuns;
    // Called by the pass over the free clusters after it told atRiskRuns of a clip: where their
    // proofs fell behind, it waits there, so that the bytes of the clips it handed over are still
    // held when their proofs read them. How the drive is read depends on it, not what is found.
    std::function<void()> afterAtRiskRuns;
};

struct DiscoveryStats {
    uint64_t entriesWalked = 0;
    uint64_t liveClips = 0;
    uint64_t encryptedClips = 0;
    uint64_t deletedEntries = 0;
    uint64_t signatures = 0;          // MP4 headers found in free clusters
    uint64_t orphanEntries = 0;       // entries read from old directory clusters
    uint64_t matchedDeleted = 0;      // deleted clips named by an entry
    uint64_t carvedUnnamed = 0;       // deleted clips without any entry
    uint64_t overwrittenEntries = 0;  // deleted clip entries whose data is gone
    uint64_t rejectedCandidates = 0;  // signatures whose data is not a usable clip
    uint64_t bytesRead = 0;
    uint64_t unreadableBytes = 0;    // of the volume, that the drive could not read
    uint64_t folderRecordsLost = 0;  // records of live folders on sectors the drive could not read
    // Where the volume's boot sectors and allocation tables lie on the drive.
    uint64_t structuresStart = 0, structuresEnd = 0;
};

struct DiscoveryOutcome {
    std::vector<store::ClipRecord> clips;
    std::vector<store::EventRecord> events;
    TrustVerdict trust;
    std::string filesystem;
    std::string fingerprint;
    DiscoveryStats stats;
    // Cancelled while it searched for deleted clips: the clips are those listed until then.
    bool searchStopped = false;
};

// Finds a volume's clips: the TeslaCam tree (live and deleted entries), clips carved from clusters no
// live file owns, matched to deleted or orphaned entries for their names, each validated.
class DiscoveryEngine {
  public:
    DiscoveryEngine(const fs::FileSystem& volume, ScanJob* job, DiscoveryOptions options = {});
    DiscoveryOutcome run();

  private:
    const fs::FileSystem& _volume;
    ScanJob* _job;
    DiscoveryOptions _options;
};

}  // namespace quintrel::scan
