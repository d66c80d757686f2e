#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/fat_table_cache.h"
#include "fs/file_system.h"

namespace quintrel::fs {

// The main boot sector fields an exFAT volume is mounted from.
struct ExfatBootInfo {
    uint64_t volumeLengthSectors = 0;
    uint32_t fatOffsetSectors = 0;
    uint32_t fatLengthSectors = 0;
    uint32_t clusterHeapOffsetSectors = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint32_t serial = 0;
    uint16_t volumeFlags = 0;
    uint8_t bytesPerSectorShift = 9;
    uint8_t sectorsPerClusterShift = 0;
    uint8_t fatCount = 1;
};

// Parses an exFAT main boot sector; nullopt when its fields cannot describe a volume.
std::optional<ExfatBootInfo> parseExfatBootSector(const uint8_t* sector, size_t length);

// The boot region checksum over sectors 0..10 (each bytesPerSector long).
uint32_t exfatBootChecksum(const uint8_t* region, uint32_t bytesPerSector);

// The checksum of a directory entry set of count records; deleted sets are checked as
// they were written, with the in-use bit set.
uint16_t exfatSetChecksum(const uint8_t* records, size_t count, bool asInUse);

class ExfatFileSystem final : public FileSystem {
  public:
    // Throws SourceError "Invalid filesystem:" when no boot region describes a volume that
    // fits the source. A boot checksum that matches neither region is noted, not fatal.
    static std::unique_ptr<ExfatFileSystem> mount(std::shared_ptr<const source::BlockSource> source,
                                                  uint64_t volumeOffset, uint64_t volumeLength);

    FsType type() const override { return FsType::exfat; }
    std::optional<std::string> volumeLabel() const override { return _label; }
    const ClusterBitmap& allocation() const override { return _allocation; }
    ChainResult resolveChain(uint32_t firstCluster, uint64_t length, bool noFatChain) const override;

    std::optional<uint32_t> fatEntry(uint32_t cluster) const;
    uint64_t damagedEntrySets() const override;

  protected:
    std::vector<FsEntry> parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                        bool includeDeleted, bool resolveChains,
                                        size_t* parsedBytes) const override;
    DirectorySpan rootSpan() const override;
    DirectorySpan directorySpan(const FsEntry& dir, bool assumeContiguous) const override;
    uint64_t folderRecordLimit() const override;
    bool recordInUse(const uint8_t* record) const override { return (record[0] & 0x80) != 0; }
    ChainResult chainOf(const FsEntry& entry) const override;
    void checkSize(FsEntry& entry) const override;
    bool deletedDirectoryIntact(const DirectorySpan& dir) const override;
    void claimSystemClusters(ClusterBitmap& claimed) const override;

  private:
    ExfatFileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry,
                    ExfatBootInfo boot);
    ChainResult followFat(uint32_t firstCluster, uint64_t length, uint64_t maxClusters) const;
    void loadRootMetadata();

    ExfatBootInfo _boot;
    uint64_t _fatOffset = 0;  // source offset of the active FAT
    std::optional<std::string> _label;
    ClusterBitmap _allocation;
    bool _bitmapRead = false;  // _allocation is the volume's bitmap, not rebuilt from the FAT
    // Bytes of length that clusters marked in use hold, contiguous from firstCluster.
    uint64_t allocatedRunBytes(uint32_t firstCluster, uint64_t length) const;
    std::vector<Extent> _systemExtents;  // allocation bitmap and up-case table
    void noteDamagedEntrySet(uint64_t sourceOffset) const;
    mutable std::mutex _damageMutex;
    mutable std::set<uint64_t> _damagedEntrySets;  // source offsets of unreadable live entry sets

    // Read in pages as chains need it: most exFAT files are contiguous and never touch it.
    std::unique_ptr<FatTableCache> _table;
};

}  // namespace quintrel::fs
