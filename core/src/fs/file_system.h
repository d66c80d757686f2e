#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/cluster_bitmap.h"
#include "fs/fs_entry.h"
#include "source/block_source.h"

namespace quintrel::fs {

struct VolumeGeometry {
    uint64_t volumeOffset = 0;  // source offset of the boot sector
    uint64_t volumeLength = 0;  // bytes the boot sector claims, clipped to the source
    uint32_t bytesPerSector = 512;
    uint32_t clusterSize = 0;   // bytes
    uint32_t clusterCount = 0;  // data clusters 2 .. clusterCount+1
    uint64_t dataOffset = 0;    // source offset of cluster 2
    uint32_t rootCluster = 0;   // FAT32 and exFAT; 0 for the fixed FAT12/16 root
    uint32_t volumeSerial = 0;
    // Data clusters that lie wholly inside the source (a truncated image has fewer).
    uint32_t clustersInSource = 0;
};

struct ChainResult {
    ChainState state = ChainState::empty;
    std::vector<Extent> extents;
    std::vector<uint32_t> fragmentsFirstCluster;  // first cluster of each extent
    std::string problem;
    // The allocation table could not be read where the chain went on: from there the file is taken
    // as contiguous, as far as the volume and the table's readable links allow (state stays broken).
    bool tableUnreadable = false;
};

struct WalkOptions {
    bool includeDeleted = true;
    // Walk into deleted directories, reading them as contiguous from their first cluster.
    bool descendIntoDeleted = true;
    bool resolveChains = true;
    uint32_t maxDepth = 24;
    uint64_t maxEntries = 2'000'000;
    // What the walk may hold at once, all levels of folders together: records read, entries parsed,
    // chains. A folder that would take it past this is not read, and counted.
    uint64_t maxHeldBytes = 64ull << 20;
    // Paths to start from (case-insensitive, "/TeslaCam"); empty walks from the root. A
    // start that does not exist is skipped.
    std::vector<std::string> startPaths;
};

struct WalkResult {
    uint64_t entries = 0;
    uint64_t directories = 0;
    uint64_t unreadableDirectories = 0;
    uint64_t loopsAvoided = 0;    // directories reached a second time, not walked again
    uint64_t tooDeep = 0;         // directories at maxDepth, not walked into
    bool stopped = false;         // visit answered false, or maxEntries was reached
    uint64_t foldersNotRead = 0;  // live folders left unread: maxHeldBytes would not hold them
    uint64_t peakHeldBytes = 0;   // the most the walk held at once (see heldBytes)
    // Paths of live folders holding more entries than a folder may (read on from their chains), and
    // of those whose chains go on past what is read.
    std::vector<std::string> foldersPastEntryLimit;
    std::vector<std::string> foldersCut;
    uint64_t folderRecordLimit = 0;     // the entries a folder of the volume may hold
    uint64_t folderReadRecords = 0;     // what is read of a live folder before it is cut
    std::vector<std::string> problems;  // the first few, for logs
    // Records of live folders on sectors the medium could not give, the entries they held lost;
    // the folders' records after them are read on.
    uint64_t recordsLost = 0;
    std::vector<std::string> foldersWithRecordsLost;  // the first few
    // Live files whose runs, taken as contiguous where the allocation table could not be read, meet
    // a file walked after them (those that meet one walked before are flagged crossLinked).
    std::vector<std::string> runsTakenAsContiguousRefuted;
};

// The memory an entry holds, its own allocations included: what the walk counts against its bound.
uint64_t heldBytes(const FsEntry& entry);

// A mounted FAT12/16/32 or exFAT volume of a source, read only. The structures read at
// mount (boot sector, FAT, allocation bitmap) are checked; everything else is checked as it
// is used. Every const method is safe to call from several threads at once.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    virtual FsType type() const = 0;
    const char* typeName() const { return fsTypeName(type()); }
    const VolumeGeometry& geometry() const { return _geometry; }

    // The label from the root directory's label entry, else the boot sector's (FAT);
    // nullopt when there is none ("NO NAME" counts as none).
    virtual std::optional<std::string> volumeLabel() const = 0;

    bool isDataCluster(uint64_t cluster) const {
        return cluster >= 2 && cluster < uint64_t{_geometry.clusterCount} + 2;
    }
    // Source offset of a data cluster's first byte (isDataCluster must hold).
    uint64_t clusterOffset(uint32_t cluster) const {
        return _geometry.dataOffset + uint64_t{cluster - 2} * _geometry.clusterSize;
    }
    // The data cluster holding a source offset, or nullopt outside the data region.
    std::optional<uint32_t> clusterAt(uint64_t sourceOffset) const;

    // In-use clusters as the volume records them: non-free FAT entries, or the exFAT
    // allocation bitmap. Bit n is cluster n.
    virtual const ClusterBitmap& allocation() const = 0;

    // Follows a chain for length bytes. On exFAT noFatChain means contiguous. Loops,
    // out-of-volume clusters, free or bad entries and early ends give ChainState::broken.
    virtual ChainResult resolveChain(uint32_t firstCluster, uint64_t length, bool noFatChain) const = 0;

    // length bytes from firstCluster on, assumed contiguous, clipped to the volume.
    std::vector<Extent> contiguousExtents(uint32_t firstCluster, uint64_t length) const;

    // Walks the directory tree depth first, children in on-disk order. Directory loops are
    // cut; an unreadable directory is counted and skipped. visit answers false to stop.
    WalkResult walk(const WalkOptions& options, const std::function<bool(const FsEntry&)>& visit) const;

    // Whether a directory is at a path (case-insensitive); its entries are not kept.
    bool hasDirectory(const std::string& path) const;

    // The entries of one directory by path (case-insensitive), or nullopt when absent.
    std::optional<std::vector<FsEntry>> listDirectory(const std::string& path, bool includeDeleted) const;

    // Clusters that live files and directories own through their chains (a walk of the live
    // tree). Carving searches what this leaves clear.
    ClusterBitmap liveOwnership() const;

    // Live directory entry sets read so far that are damaged past reading (exFAT: their entry
    // counts, name lengths or record types do not fit together).
    virtual uint64_t damagedEntrySets() const { return 0; }

    // Notes made at mount: a backup boot sector used, FAT copies that differ, a size clipped.
    const std::vector<std::string>& mountNotes() const { return _mountNotes; }

    const source::BlockSource& source() const { return *_source; }
    std::shared_ptr<const source::BlockSource> sharedSource() const { return _source; }

  protected:
    // A directory's records, or a window of them when it is read in parts.
    struct RawDirectory {
        std::vector<uint8_t> bytes;
        std::vector<Extent> extents;  // where bytes came from, in order
        bool complete = true;
        // Records go on after these: a long name or an entry set cut at the end is parsed
        // with the next window.
        bool more = false;
    };
    // Where a directory's records lie, up to what is read of one folder.
    struct DirectorySpan {
        std::vector<Extent> extents;
        uint64_t readLimit = 0;  // bytes of records read at most
        bool complete = true;    // the chain resolved as far as it is read
        bool goesOn = false;     // the folder's chain or size goes on past readLimit
        // Records already read (a deleted FAT folder, read while its clusters look like one).
        std::optional<RawDirectory> records;

        // A folder read along its cluster chain, up to readLimit bytes of it.
        static DirectorySpan ofChain(ChainResult chain, uint64_t readLimit) {
            DirectorySpan span;
            span.readLimit = readLimit;
            span.complete = chain.state == ChainState::resolved;
            span.extents = std::move(chain.extents);
            uint64_t chained = 0;
            for (const Extent& e : span.extents) chained += e.length;
            span.goesOn = chained > readLimit;
            return span;
        }
    };
    // What reading one directory's records found.
    struct DirectoryFacts {
        bool complete = true;
        bool pastEntryLimit = false;  // records in use past the entries a folder may hold
        bool cutAtReadLimit = false;  // no end mark within what is read, and the folder goes on
        bool unreadable = false;      // the medium could not give some of its records
        uint64_t lostBytes = 0;       // of its records, those it could not give (read on past them)
    };
    // Bytes held now and at most: what the walk counts.
    struct HeldBytes {
        uint64_t held = 0;
        uint64_t peak = 0;
        void add(uint64_t n) {
            held += n;
            peak = std::max(peak, held);
        }
        void release(uint64_t n) { held -= std::min(held, n); }
    };
    // One window of records parsed: its entries. parentPath is the path of the directory itself;
    // parsedBytes receives how many bytes were parsed (a long name or a set cut by the window's end
    // is left), when not null.
    virtual std::vector<FsEntry> parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                                bool includeDeleted, bool resolveChains,
                                                size_t* parsedBytes) const = 0;
    virtual DirectorySpan rootSpan() const = 0;
    // A directory's records: by its chain, or contiguous when assumeContiguous (deleted
    // directories).
    virtual DirectorySpan directorySpan(const FsEntry& dir, bool assumeContiguous) const = 0;
    // The records a folder of this file system may hold; whether a record belongs to an entry in use.
    virtual uint64_t folderRecordLimit() const = 0;
    virtual bool recordInUse(const uint8_t* record) const = 0;
    // Reads a span's records a window at a time (a window of records and what a cut long name or set
    // needs from the one before) and hands each to parse, which answers the bytes it parsed, or
    // kStopReading. The window's buffer is counted in held while it is read.
    static constexpr size_t kStopReading = SIZE_MAX;
    DirectoryFacts readWindows(const DirectorySpan& span,
                               const std::function<size_t(const RawDirectory&)>& parse,
                               HeldBytes* held) const;
    // Every entry of a span, parsed (a directory searched or listed, not walked).
    std::vector<FsEntry> parseAll(const DirectorySpan& span, const std::string& parentPath,
                                  bool includeDeleted) const;

    // What the allocation table says comes after a cluster.
    struct NextCluster {
        enum Kind { next, end, bad, free, unreadable } kind = end;
        uint32_t cluster = 0;
    };
    // Follows a chain through next() for length bytes (0: to the end mark, at most
    // maxClusters), checking bounds and loops.
    ChainResult followChain(uint32_t firstCluster, uint64_t length, uint64_t maxClusters,
                            const std::function<NextCluster(uint32_t)>& next) const;
    // length bytes from firstCluster on, contiguous, with the same checks.
    ChainResult contiguousChain(uint32_t firstCluster, uint64_t length) const;

    // Where byte position of a directory's records lies on the source.
    static uint64_t sourceOffsetOf(const RawDirectory& dir, size_t position);
    // Reads the bytes of extents, stopping at maxBytes; false when a read came up short.
    bool readExtents(const std::vector<Extent>& extents, uint64_t maxBytes, std::vector<uint8_t>& out) const;
    // The chain of a parsed entry: its file data, or a directory's records.
    virtual ChainResult chainOf(const FsEntry& entry) const = 0;
    // Checks a parsed entry's size against what the volume records for it (after the walk
    // knows whether the entry lies under a deleted directory).
    virtual void checkSize(FsEntry&) const {}
    // Whether a deleted directory's first cluster still holds that directory.
    virtual bool deletedDirectoryIntact(const DirectorySpan& dir) const = 0;
    // Clusters that hold file-system structures (exFAT bitmap and up-case table).
    virtual void claimSystemClusters(ClusterBitmap& claimed) const = 0;
    // Finishes an entry after parsing: chain, extents, reuse count.
    void completeEntry(FsEntry& entry, bool resolveChains) const;
    // Marks the clusters of extents in claimed; answers true when one was already set.
    bool claimExtents(const std::vector<Extent>& extents, ClusterBitmap& claimed) const;

    FileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry);

    WalkResult walkImpl(const WalkOptions& options, const std::function<bool(const FsEntry&)>& visit,
                        ClusterBitmap* claimedOut) const;
    std::optional<FsEntry> findEntry(const std::string& path) const;

    std::shared_ptr<const source::BlockSource> _source;
    VolumeGeometry _geometry;
    std::vector<std::string> _mountNotes;
};

// Mounts the FAT or exFAT volume whose boot sector is at volumeOffset; volumeLength 0 means
// up to the end of the source. Throws SourceError "Invalid filesystem:" when there is no
// usable volume there, "IO error:" when the source fails.
std::unique_ptr<FileSystem> mountFileSystem(std::shared_ptr<const source::BlockSource> source,
                                            uint64_t volumeOffset = 0, uint64_t volumeLength = 0);

}  // namespace quintrel::fs
