#pragma once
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
};

struct WalkOptions {
    bool includeDeleted = true;
    // Walk into deleted directories, reading them as contiguous from their first cluster.
    bool descendIntoDeleted = true;
    bool resolveChains = true;
    uint32_t maxDepth = 24;
    uint64_t maxEntries = 2'000'000;
    // Paths to start from (case-insensitive, "/TeslaCam"); empty walks from the root. A
    // start that does not exist is skipped.
    std::vector<std::string> startPaths;
};

struct WalkResult {
    uint64_t entries = 0;
    uint64_t directories = 0;
    uint64_t unreadableDirectories = 0;
    uint64_t loopsAvoided = 0;  // directories reached a second time, not walked again
    uint64_t tooDeep = 0;       // directories at maxDepth, not walked into
    bool stopped = false;       // visit answered false, or maxEntries was reached
    // Paths of live FAT folders holding more than 65,536 entries (read on from their chains), and
    // of those whose chains go on past what is read.
    std::vector<std::string> foldersPastEntryLimit;
    std::vector<std::string> foldersCut;
    std::vector<std::string> problems;  // the first few, for logs
};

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
    struct RawDirectory {
        std::vector<uint8_t> bytes;
        std::vector<Extent> extents;  // where bytes came from, in order
        bool complete = true;
        bool pastEntryLimit = false;  // records past the 65,536 entries a FAT folder may hold
        bool cutAtReadLimit = false;  // the chain goes on past what the reader reads of a folder
    };
    // One directory's parsed entries. parentPath is the path of the directory itself.
    virtual std::vector<FsEntry> parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                                bool includeDeleted, bool resolveChains) const = 0;
    virtual RawDirectory readRootDirectory() const = 0;
    // Reads a directory's records: by its chain, or contiguous when assumeContiguous (deleted
    // directories) with maxBytes as the limit.
    virtual RawDirectory readDirectory(const FsEntry& dir, bool assumeContiguous) const = 0;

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
    virtual bool deletedDirectoryIntact(const RawDirectory& dir) const = 0;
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
