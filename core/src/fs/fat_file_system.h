#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/fat_table_cache.h"
#include "fs/file_system.h"

namespace quintrel::fs {

// The BIOS parameter block fields a FAT volume is mounted from, checked for sanity.
struct FatBootInfo {
    FsType type = FsType::fat32;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t rootEntryCount = 0;
    uint64_t totalSectors = 0;
    uint32_t fatSectors = 0;
    uint32_t rootCluster = 0;
    uint32_t clusterCount = 0;
    uint32_t serial = 0;
    std::optional<std::string> label;
};

// Parses a FAT boot sector; nullopt when its fields cannot describe a FAT volume.
std::optional<FatBootInfo> parseFatBootSector(const uint8_t* sector, size_t length);

class FatFileSystem final : public FileSystem {
  public:
    // Throws SourceError "Invalid filesystem:" when neither the boot sector nor (FAT32) its
    // backup describes a volume that fits the source.
    static std::unique_ptr<FatFileSystem> mount(std::shared_ptr<const source::BlockSource> source,
                                                uint64_t volumeOffset, uint64_t volumeLength);

    FsType type() const override { return _boot.type; }
    std::optional<std::string> volumeLabel() const override;
    const ClusterBitmap& allocation() const override;
    ChainResult resolveChain(uint32_t firstCluster, uint64_t length, bool noFatChain) const override;

    // The FAT entry of a cluster, or nullopt when the table could not be read there.
    std::optional<uint32_t> fatEntry(uint32_t cluster) const;

  protected:
    std::vector<FsEntry> parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                        bool includeDeleted, bool resolveChains,
                                        size_t* parsedBytes) const override;
    DirectorySpan rootSpan() const override;
    DirectorySpan directorySpan(const FsEntry& dir, bool assumeContiguous) const override;
    uint64_t folderRecordLimit() const override;
    bool recordInUse(const uint8_t* record) const override;
    ChainResult chainOf(const FsEntry& entry) const override;
    bool deletedDirectoryIntact(const DirectorySpan& dir) const override;
    void claimSystemClusters(ClusterBitmap&) const override {}

  private:
    FatFileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry,
                  FatBootInfo boot, uint64_t fatOffset);
    void loadTable();
    // Follows the chain until its end or maxClusters; length 0 means "to the end mark".
    ChainResult follow(uint32_t firstCluster, uint64_t length, uint64_t maxClusters) const;
    uint32_t endMark() const;

    FatBootInfo _boot;
    uint64_t _fatOffset;  // source offset of the first FAT
    std::unique_ptr<FatTableCache> _table;
    ClusterBitmap _allocation;  // built from one pass over the FAT at mount
    mutable std::once_flag _labelOnce;
    mutable std::optional<std::string> _rootLabel;
};

}  // namespace quintrel::fs
