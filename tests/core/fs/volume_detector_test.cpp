// Finding the TeslaCam volume on whole-disk images with MBR and GPT tables made by sfdisk.
#include <gtest/gtest.h>

#include <random>

#include "fs_test_support.h"
#include "source/memory_block_source.h"
#include "source/source_error.h"

using namespace quintrel;
namespace vt = velmora::testing;

namespace {

constexpr uint64_t kSector = 512;

// A disk image: a small FAT16 volume without TeslaCam first, then the fixture volume.
struct DiskImage {
    std::string path;
    uint64_t teslaOffset = 0;
    uint32_t teslaPartition = 0;
};

const DiskImage& diskImage(const std::string& label, const std::string& fsName) {
    static std::map<std::string, DiskImage> cache;
    const std::string key = label + "-" + fsName;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const auto& fixture = vt::teslaCamImage(fsName);
    const uint64_t volumeSectors = fixture.truth["imageSize"].get<uint64_t>() / kSector;
    std::string dir = vt::fixtureRoot() + "/disks";
    std::filesystem::create_directories(dir);
    DiskImage d;
    d.path = dir + "/" + key + ".img";
    std::filesystem::remove(d.path);
    const uint64_t musicStart = 2048, musicSectors = 16384;
    std::string script;
    if (label == "gpt") {
        d.teslaOffset = (musicStart + musicSectors + 2048) * kSector;
        d.teslaPartition = 2;
        script =
            "label: gpt\nstart=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=Music\n"
            "start=" +
            std::to_string(d.teslaOffset / kSector) + ", size=" + std::to_string(volumeSectors) +
            ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=TeslaCam\n";
    } else if (label == "dos") {
        d.teslaOffset = (musicStart + musicSectors + 2048) * kSector;
        d.teslaPartition = 2;
        script =
            "label: dos\nstart=2048, size=16384, type=6\nstart=" + std::to_string(d.teslaOffset / kSector) +
            ", size=" + std::to_string(volumeSectors) + ", type=" + (fsName == "exfat" ? "7" : "c") + "\n";
    } else {
        // The TeslaCam volume as a logical partition inside an extended one.
        uint64_t extStart = musicStart + musicSectors;
        d.teslaOffset = (extStart + 2048) * kSector;
        d.teslaPartition = 5;
        script = "label: dos\nstart=2048, size=16384, type=6\nstart=" + std::to_string(extStart) +
                 ", size=" + std::to_string(volumeSectors + 4096) +
                 ", type=5\nstart=" + std::to_string(d.teslaOffset / kSector) +
                 ", size=" + std::to_string(volumeSectors) + ", type=c\n";
    }
    uint64_t total = d.teslaOffset + volumeSectors * kSector + 4 * 1024 * 1024;
    vt::runCommand("truncate -s " + std::to_string(total) + " " + vt::shellQuote(d.path));
    vt::runCommand("printf " + vt::shellQuote(script) + " | sfdisk --quiet --no-reread --no-tell-kernel " +
                   vt::shellQuote(d.path) + " > /dev/null");
    vt::runCommand("mkfs.vfat -F 16 -s 2 -n MUSIC --offset " + std::to_string(musicStart) + " " +
                   vt::shellQuote(d.path) + " " + std::to_string(musicSectors / 2) + " > /dev/null");
    vt::runCommand("dd if=" + vt::shellQuote(fixture.imagePath) + " of=" + vt::shellQuote(d.path) +
                   " bs=1M seek=" + std::to_string(d.teslaOffset) +
                   " oflag=seek_bytes conv=notrunc,sparse status=none");
    return cache.emplace(key, d).first->second;
}

struct TableCase {
    std::string label;
    std::string fs;
    fs::PartitionScheme scheme;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label << "/" << c.fs; }

class PartitionedDiskTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PartitionedDiskTest, FindsEveryVolumeAndPicksTheTeslaOne) {
    const auto& c = GetParam();
    const DiskImage& disk = diskImage(c.label, c.fs);
    vt::SourceHashGuard guard(disk.path);
    auto src = source::FileBlockSource::open(disk.path);

    auto volumes = fs::findVolumes(*src);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].offset, 2048 * kSector);
    EXPECT_EQ(volumes[0].type, fs::FsType::fat16);
    EXPECT_EQ(volumes[0].scheme, c.scheme);
    EXPECT_EQ(volumes[1].offset, disk.teslaOffset);
    EXPECT_EQ(volumes[1].partitionNumber, disk.teslaPartition);
    EXPECT_EQ(volumes[1].type, c.fs == "exfat" ? fs::FsType::exfat : fs::FsType::fat32);
    if (c.scheme == fs::PartitionScheme::gpt) {
        EXPECT_EQ(volumes[1].gptName, "TeslaCam");
        EXPECT_EQ(volumes[1].gptTypeGuid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    }

    auto opened = fs::openVolume(src);
    EXPECT_EQ(opened.location.offset, disk.teslaOffset);
    const auto& truth = vt::teslaCamImage(c.fs).truth;
    int checked = 0;
    std::map<std::string, fs::FsEntry> byPath;
    for (auto& e : vt::walkAll(*opened.fileSystem))
        if (!e.deleted) byPath[e.path] = e;
    for (const auto& clip : truth["clips"]) {
        if (!clip["live"].get<bool>()) continue;
        const auto& e = byPath.at(clip["path"].get<std::string>());
        ASSERT_FALSE(e.extents.empty());
        EXPECT_EQ(e.extents[0].sourceOffset,
                  clip["extents"][0]["sourceOffset"].get<uint64_t>() + disk.teslaOffset);
        EXPECT_EQ(vt::sha256OfExtents(*src, e.extents), clip["sha256"].get<std::string>());
        ++checked;
    }
    EXPECT_GT(checked, 10);
    EXPECT_TRUE(guard.unchanged());
}

INSTANTIATE_TEST_SUITE_P(Tables, PartitionedDiskTest,
                         ::testing::Values(TableCase{"dos", "fat32", fs::PartitionScheme::mbr},
                                           TableCase{"dos", "exfat", fs::PartitionScheme::mbr},
                                           TableCase{"gpt", "exfat", fs::PartitionScheme::gpt},
                                           TableCase{"gpt", "fat32", fs::PartitionScheme::gpt},
                                           TableCase{"extended", "fat32", fs::PartitionScheme::mbr}),
                         [](const auto& tested) { return tested.param.label + "_" + tested.param.fs; });

TEST(VolumeDetector, ABareVolumeIsItsOwnCandidate) {
    const auto& fixture = vt::teslaCamImage("fat32");
    auto src = source::FileBlockSource::open(fixture.imagePath);
    auto volumes = fs::findVolumes(*src);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].scheme, fs::PartitionScheme::none);
    EXPECT_EQ(volumes[0].offset, 0u);
    EXPECT_EQ(volumes[0].length, src->size());
}

TEST(VolumeDetector, PartitionsPointingOutsideTheDiskAreLeftOut) {
    const DiskImage& disk = diskImage("dos", "fat32");
    auto full = source::FileBlockSource::open(disk.path);
    // Keep the table and the first volume only: the second partition now lies past the end.
    std::vector<uint8_t> head(static_cast<size_t>(disk.teslaOffset));
    ASSERT_TRUE(full->readExact(0, head.data(), head.size()));
    auto cut = std::make_shared<source::MemoryBlockSource>(std::move(head));
    auto volumes = fs::findVolumes(*cut);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].type, fs::FsType::fat16);
    auto opened = fs::openVolume(cut);
    EXPECT_EQ(opened.location.offset, 2048 * kSector);
    EXPECT_FALSE(opened.fileSystem->listDirectory("/TeslaCam", true).has_value());
}

TEST(VolumeDetector, BytesWithoutAVolumeAreAnInvalidFilesystem) {
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> random(1 << 20);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    inputs.push_back(random);
    inputs.push_back(std::vector<uint8_t>(1 << 20, 0));
    inputs.push_back(std::vector<uint8_t>(100, 0xEB));
    inputs.push_back({});
    std::vector<uint8_t> mbrOnly(1 << 20, 0);
    mbrOnly[510] = 0x55;
    mbrOnly[511] = 0xAA;
    mbrOnly[446 + 4] = 0x0C;
    mbrOnly[446 + 8] = 0x00;
    mbrOnly[446 + 9] = 0x08;  // start 2048: only zeros there
    mbrOnly[446 + 12] = 0xFF;
    inputs.push_back(mbrOnly);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        auto src = std::make_shared<source::MemoryBlockSource>(inputs[i]);
        EXPECT_TRUE(fs::findVolumes(*src).empty());
        try {
            fs::openVolume(src);
            ADD_FAILURE() << "mounted";
        } catch (const source::SourceError& e) {
            EXPECT_EQ(e.kind(), source::SourceErrorKind::invalidFilesystem);
            EXPECT_EQ(std::string(e.what()).rfind("Invalid filesystem: ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
