#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "source/block_source.h"

namespace quintrel::fs {

enum class PartitionScheme { none, mbr, gpt };

// A FAT or exFAT volume found on a source: a bare volume, or a partition of an MBR or GPT
// table (extended MBR partitions included).
struct VolumeCandidate {
    uint64_t offset = 0;
    uint64_t length = 0;  // partition length, or the source size for a bare volume
    FsType type = FsType::fat32;
    PartitionScheme scheme = PartitionScheme::none;
    uint32_t partitionNumber = 0;  // 1-based; 0 for a bare volume
    uint8_t mbrType = 0;
    std::string gptTypeGuid;  // upper-case text form
    std::string gptName;      // UTF-8
};

// A boot sector's file system, checked enough to mount (exFAT: its boot region checksum
// is checked at mount, not here).
std::optional<FsType> probeBootSector(const uint8_t* sector, size_t length);

// Every FAT or exFAT volume of the source, in table order. Never throws for damaged tables:
// an entry that points outside the source or at no volume is left out.
std::vector<VolumeCandidate> findVolumes(const source::BlockSource& source);

struct OpenedVolume {
    VolumeCandidate location;
    std::unique_ptr<FileSystem> fileSystem;
};

// Mounts the volume to scan: the first that has a TeslaCam folder at its root, else the
// largest that mounts. Throws SourceError "Invalid filesystem:" when none mounts.
OpenedVolume openVolume(std::shared_ptr<const source::BlockSource> source);

// The whole source as a volume without a file system: no folders, every 512-byte sector a free
// cluster. What is left to search when no boot sector (nor its backup) can be read.
std::unique_ptr<FileSystem> unreadableVolume(std::shared_ptr<const source::BlockSource> source);

}  // namespace quintrel::fs
