// A FAT32 volume written byte by byte, sparse, with more than 65,536 clusters: real drives
// have millions, and a first cluster keeps its high 16 bits in a field of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fs/fat_file_system.h"
#include "fs/volume_detector.h"

using namespace quintrel;

namespace {

// Zeros except for the bytes written into it; reads never allocate the whole size.
class SparseSource final : public source::BlockSource {
  public:
    explicit SparseSource(uint64_t size) : _size(size) {}
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) { _chunks[offset] = bytes; }
    uint64_t size() const override { return _size; }
    std::string describe() const override { return "sparse"; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        if (offset >= _size) return 0;
        length = static_cast<size_t>(std::min<uint64_t>(length, _size - offset));
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, length);
        for (const auto& [at, bytes] : _chunks) {
            uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + length);
            if (from < to) std::memcpy(out + (from - offset), bytes.data() + (from - at), to - from);
        }
        return length;
    }

  private:
    uint64_t _size;
    std::map<uint64_t, std::vector<uint8_t>> _chunks;
};

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::vector<uint8_t> shortEntry(const char* name11, uint8_t first, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[0] = first;
    e[11] = 0x20;
    put16(e, 20, cluster >> 16);
    put16(e, 26, cluster & 0xFFFF);
    put32(e, 28, size);
    return e;
}

constexpr uint32_t kClusters = 70000;
constexpr uint32_t kReserved = 32;
constexpr uint32_t kFatSectors = (kClusters + 2) * 4 / 512 + 1;
constexpr uint64_t kDataOffset = uint64_t{kReserved + kFatSectors} * 512;
constexpr uint64_t clusterOffset(uint32_t c) { return kDataOffset + uint64_t{c - 2} * 512; }

TEST(FatEntryBytes, AFirstClusterAbove65535KeepsItsHigh16Bits) {
    auto src = std::make_shared<SparseSource>(kDataOffset + uint64_t{kClusters} * 512);
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
    put16(boot, 11, 512);
    boot[13] = 1;
    put16(boot, 14, kReserved);
    boot[16] = 1;
    boot[21] = 0xF8;
    put32(boot, 32, kReserved + kFatSectors + kClusters);
    put32(boot, 36, kFatSectors);
    put32(boot, 44, 2);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    src->write(0, boot);

    // A live file in two clusters above 0xFFFF (0x10002 -> 0x10003) and a deleted one at 0x1ABCD.
    const uint32_t live = 0x10002, gone = 0x1ABCD;
    std::vector<uint8_t> fat(16, 0);
    put32(fat, 0, 0x0FFFFFF8);
    put32(fat, 4, 0x0FFFFFFF);
    put32(fat, 8, 0x0FFFFFFF);  // the root, one cluster
    src->write(uint64_t{kReserved} * 512, fat);
    std::vector<uint8_t> chain(8, 0);
    put32(chain, 0, live + 1);
    put32(chain, 4, 0x0FFFFFFF);
    src->write(uint64_t{kReserved} * 512 + uint64_t{live} * 4, chain);

    std::vector<uint8_t> root;
    for (const auto& e :
         {shortEntry("HIGH    MP4", 'H', live, 700), shortEntry("GONE    MP4", 0xE5, gone, 300)})
        root.insert(root.end(), e.begin(), e.end());
    src->write(clusterOffset(2), root);
    src->write(clusterOffset(live), std::vector<uint8_t>(512, 0xA1));
    src->write(clusterOffset(live + 1), std::vector<uint8_t>(512, 0xA2));

    auto fs = fs::mountFileSystem(src);
    ASSERT_EQ(fs->type(), fs::FsType::fat32);
    ASSERT_EQ(fs->geometry().clusterCount, kClusters);
    std::map<std::string, fs::FsEntry> byName;
    fs->walk({}, [&](const fs::FsEntry& e) {
        byName[e.shortName] = e;
        return true;
    });
    ASSERT_EQ(byName.count("HIGH.MP4"), 1u);
    const fs::FsEntry& high = byName["HIGH.MP4"];
    EXPECT_EQ(high.firstCluster, live);
    EXPECT_EQ(high.chain, fs::ChainState::resolved);
    ASSERT_EQ(high.extents.size(), 1u);
    EXPECT_EQ(high.extents[0].sourceOffset, clusterOffset(live));
    EXPECT_EQ(high.extents[0].length, 700u);
    uint8_t last = 0;
    ASSERT_TRUE(src->readExact(high.extents[0].sourceOffset + 699, &last, 1));
    EXPECT_EQ(last, 0xA2);

    ASSERT_EQ(byName.count("_ONE.MP4"), 1u);
    EXPECT_TRUE(byName["_ONE.MP4"].deleted);
    EXPECT_EQ(byName["_ONE.MP4"].firstCluster, gone);
    EXPECT_TRUE(fs->allocation().test(live + 1));
    EXPECT_FALSE(fs->allocation().test(gone));
}

}  // namespace
