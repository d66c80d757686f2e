#include "fs/volume_detector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "fs/byte_order.h"
#include "fs/exfat_file_system.h"
#include "fs/fat_file_system.h"
#include "fs/utf16_text.h"
#include "source/source_error.h"

namespace quintrel::fs {

namespace {

using source::SourceError;
using source::SourceErrorKind;

constexpr uint32_t kMaxGptEntries = 1024;
constexpr int kMaxLogicalPartitions = 128;

std::string guidText(const uint8_t* g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4),
                  le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

std::optional<FsType> probeAt(const source::BlockSource& src, uint64_t offset) {
    uint8_t sector[512];
    if (!src.readExact(offset, sector, sizeof sector)) return std::nullopt;
    return probeBootSector(sector, sizeof sector);
}

void addCandidate(const source::BlockSource& src, std::vector<VolumeCandidate>& out, VolumeCandidate c) {
    const uint64_t size = src.size();
    if (c.offset >= size) return;
    c.length = std::min(c.length, size - c.offset);
    auto type = probeAt(src, c.offset);
    if (!type) return;
    c.type = *type;
    for (const auto& existing : out)
        if (existing.offset == c.offset) return;
    out.push_back(std::move(c));
}

bool readGpt(const source::BlockSource& src, uint32_t sectorSize, std::vector<VolumeCandidate>& out) {
    uint8_t header[512];
    if (!src.readExact(sectorSize, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0)
        return false;
    uint64_t entriesLba = le64(header + 72);
    uint32_t count = std::min(le32(header + 80), kMaxGptEntries);
    uint32_t entrySize = le32(header + 84);
    if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0) return false;
    if (entriesLba == 0 || entriesLba > src.size() / sectorSize) return false;
    std::vector<uint8_t> table(size_t{count} * entrySize);
    size_t got = src.readAt(entriesLba * sectorSize, table.data(), table.size());
    count = static_cast<uint32_t>(std::min<size_t>(count, got / entrySize));
    static const uint8_t zero[16] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = table.data() + size_t{i} * entrySize;
        if (std::memcmp(e, zero, 16) == 0) continue;
        uint64_t first = le64(e + 32), last = le64(e + 40);
        if (first == 0 || last < first) continue;
        if (first > UINT64_MAX / sectorSize) continue;
        VolumeCandidate c;
        c.scheme = PartitionScheme::gpt;
        c.partitionNumber = i + 1;
        c.offset = first * sectorSize;
        c.length =
            (last - first + 1) > UINT64_MAX / sectorSize ? UINT64_MAX : (last - first + 1) * sectorSize;
        c.gptTypeGuid = guidText(e);
        c.gptName = utf16leToUtf8(e + 56, 36);
        addCandidate(src, out, std::move(c));
    }
    return true;
}

void readMbr(const source::BlockSource& src, const uint8_t* mbr, std::vector<VolumeCandidate>& out) {
    uint32_t logicalNumber = 5;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* p = mbr + 446 + 16 * i;
        uint8_t type = p[4];
        uint64_t start = le32(p + 8), sectors = le32(p + 12);
        if (type == 0 || start == 0 || sectors == 0) continue;
        if (type == 0x05 || type == 0x0F || type == 0x85) {
            // Extended partition: a chain of boot records, each with one logical partition.
            uint64_t ebr = start;
            std::set<uint64_t> seen;
            for (int n = 0; n < kMaxLogicalPartitions && seen.insert(ebr).second; ++n) {
                uint8_t rec[512];
                if (!src.readExact(ebr * 512, rec, sizeof rec) || rec[510] != 0x55 || rec[511] != 0xAA) break;
                const uint8_t* l = rec + 446;
                if (l[4] != 0 && le32(l + 8) != 0 && le32(l + 12) != 0) {
                    VolumeCandidate c;
                    c.scheme = PartitionScheme::mbr;
                    c.partitionNumber = logicalNumber++;
                    c.mbrType = l[4];
                    c.offset = (ebr + le32(l + 8)) * 512;
                    c.length = uint64_t{le32(l + 12)} * 512;
                    addCandidate(src, out, std::move(c));
                }
                const uint8_t* next = rec + 446 + 16;
                if (le32(next + 8) == 0) break;
                ebr = start + le32(next + 8);
            }
            continue;
        }
        VolumeCandidate c;
        c.scheme = PartitionScheme::mbr;
        c.partitionNumber = static_cast<uint32_t>(i + 1);
        c.mbrType = type;
        c.offset = start * 512;
        c.length = sectors * 512;
        addCandidate(src, out, std::move(c));
    }
}

// No folders, nothing allocated: every sector is free space to search.
class UnreadableVolume final : public FileSystem {
  public:
    UnreadableVolume(std::shared_ptr<const source::BlockSource> source, VolumeGeometry g)
        : FileSystem(std::move(source), g), _allocation(uint64_t{g.clusterCount} + 2) {
        _mountNotes.push_back("no readable boot sector: the whole source was searched as free space");
    }
    FsType type() const override { return FsType::none; }
    std::optional<std::string> volumeLabel() const override { return std::nullopt; }
    const ClusterBitmap& allocation() const override { return _allocation; }
    ChainResult resolveChain(uint32_t firstCluster, uint64_t length, bool) const override {
        return contiguousChain(firstCluster, length);
    }

  protected:
    std::vector<FsEntry> parseDirectory(const RawDirectory&, const std::string&, bool, bool,
                                        size_t*) const override {
        return {};
    }
    DirectorySpan rootSpan() const override { return {}; }
    DirectorySpan directorySpan(const FsEntry&, bool) const override { return {}; }
    uint64_t folderRecordLimit() const override { return 0; }
    bool recordInUse(const uint8_t*) const override { return false; }
    ChainResult chainOf(const FsEntry&) const override { return {}; }
    bool deletedDirectoryIntact(const DirectorySpan&) const override { return false; }
    void claimSystemClusters(ClusterBitmap&) const override {}

  private:
    ClusterBitmap _allocation;
};

}  // namespace

std::unique_ptr<FileSystem> unreadableVolume(std::shared_ptr<const source::BlockSource> source) {
    constexpr uint64_t kSector = 512;
    VolumeGeometry g;
    g.volumeLength = source->size();
    g.bytesPerSector = kSector;
    g.clusterSize = kSector;
    // Cluster numbers are 32-bit: a source past 2 TiB is searched in its first 2 TiB.
    g.clusterCount = static_cast<uint32_t>(std::min<uint64_t>(source->size() / kSector, 0xFFFFFFF0u));
    g.clustersInSource = g.clusterCount;
    return std::make_unique<UnreadableVolume>(std::move(source), g);
}

std::optional<FsType> probeBootSector(const uint8_t* sector, size_t length) {
    if (length < 512) return std::nullopt;
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) {
        if (parseExfatBootSector(sector, length)) return FsType::exfat;
        return std::nullopt;
    }
    if (auto fat = parseFatBootSector(sector, length)) return fat->type;
    return std::nullopt;
}

std::vector<VolumeCandidate> findVolumes(const source::BlockSource& src) {
    std::vector<VolumeCandidate> out;
    uint8_t sector[512];
    if (!src.readExact(0, sector, sizeof sector)) return out;
    if (auto type = probeBootSector(sector, sizeof sector)) {
        VolumeCandidate c;
        c.type = *type;
        c.length = src.size();
        out.push_back(c);
        return out;
    }
    bool protective = false;
    if (sector[510] == 0x55 && sector[511] == 0xAA) {
        for (int i = 0; i < 4; ++i)
            if (sector[446 + 16 * i + 4] == 0xEE) protective = true;
    }
    // A GPT disk is read by its table; a damaged protective MBR does not hide it.
    if (readGpt(src, 512, out) || readGpt(src, 4096, out)) return out;
    if (sector[510] == 0x55 && sector[511] == 0xAA && !protective) readMbr(src, sector, out);
    return out;
}

std::unique_ptr<FileSystem> mountFileSystem(std::shared_ptr<const source::BlockSource> source,
                                            uint64_t volumeOffset, uint64_t volumeLength) {
    uint8_t sector[512];
    if (!source->readExact(volumeOffset, sector, sizeof sector))
        throw SourceError(SourceErrorKind::invalidFilesystem,
                          source->describe() + " is too short to hold a file system");
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0)
        return ExfatFileSystem::mount(std::move(source), volumeOffset, volumeLength);
    try {
        return FatFileSystem::mount(source, volumeOffset, volumeLength);
    } catch (const SourceError& fatError) {
        if (fatError.kind() != SourceErrorKind::invalidFilesystem) throw;
        // A damaged exFAT main boot sector: the backup boot region follows at sector 12.
        for (uint64_t bps : {512u, 1024u, 2048u, 4096u}) {
            if (source->readExact(volumeOffset + 12 * bps, sector, sizeof sector) &&
                std::memcmp(sector + 3, "EXFAT   ", 8) == 0)
                return ExfatFileSystem::mount(std::move(source), volumeOffset, volumeLength);
        }
        throw;
    }
}

OpenedVolume openVolume(std::shared_ptr<const source::BlockSource> source) {
    std::vector<VolumeCandidate> candidates = findVolumes(*source);
    if (candidates.empty()) {
        // A bare volume whose main boot sector is damaged may still mount from a backup.
        try {
            OpenedVolume v;
            v.fileSystem = mountFileSystem(source, 0, 0);
            v.location.type = v.fileSystem->type();
            v.location.length = source->size();
            return v;
        } catch (const SourceError& e) {
            if (e.kind() != SourceErrorKind::invalidFilesystem) throw;
        }
        throw SourceError(SourceErrorKind::invalidFilesystem,
                          "no FAT32 or exFAT volume found on " + source->describe());
    }
    std::optional<OpenedVolume> largest;
    std::optional<SourceError> firstError;
    for (const VolumeCandidate& c : candidates) {
        OpenedVolume v;
        v.location = c;
        try {
            v.fileSystem = mountFileSystem(source, c.offset, c.length);
        } catch (const SourceError& e) {
            if (e.kind() != SourceErrorKind::invalidFilesystem) throw;
            if (!firstError) firstError = e;
            continue;
        }
        if (v.fileSystem->hasDirectory("/TeslaCam")) return v;
        if (!largest || c.length > largest->location.length) largest = std::move(v);
    }
    if (largest) return std::move(*largest);
    if (firstError) throw *firstError;
    throw SourceError(SourceErrorKind::invalidFilesystem,
                      "no FAT32 or exFAT volume found on " + source->describe());
}

}  // namespace quintrel::fs
