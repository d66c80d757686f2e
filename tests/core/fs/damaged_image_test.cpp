// The TeslaCam fixtures damaged the ways drives get damaged: cut short, a bad boot sector,
// a looping or cross-linked chain, a directory that leads back to its parent, garbage over
// the FAT or a directory. Each gives a clear error or a partial result, never a crash or hang.
#include <gtest/gtest.h>

#include <random>

#include "fs_test_support.h"
#include "source/source_error.h"

using namespace quintrel;
namespace vt = velmora::testing;

namespace {

uint16_t le16At(const std::string& path, uint64_t offset) {
    auto b = vt::readFileBytes(path, offset, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// Source offset of the (first) FAT, from the boot sector.
uint64_t fatOffsetOf(const std::string& path, bool exfat) {
    if (exfat) {
        auto b = vt::readFileBytes(path, 80, 4);
        uint64_t sectors =
            uint64_t{b[0]} | (uint64_t{b[1]} << 8) | (uint64_t{b[2]} << 16) | (uint64_t{b[3]} << 24);
        return sectors << vt::readFileBytes(path, 108, 1)[0];
    }
    return uint64_t{le16At(path, 14)} * le16At(path, 11);
}

const nlohmann::json& clipNamed(const nlohmann::json& truth, const std::string& suffix) {
    for (const auto& c : truth["clips"])
        if (c["path"].get<std::string>().size() >= suffix.size() &&
            c["path"].get<std::string>().compare(c["path"].get<std::string>().size() - suffix.size(),
                                                 suffix.size(), suffix) == 0)
            return c;
    throw std::runtime_error("no clip " + suffix);
}

struct Walked {
    std::unique_ptr<fs::FileSystem> fs;
    std::vector<fs::FsEntry> entries;
    fs::WalkResult result;
    std::shared_ptr<source::FileBlockSource> source;

    const fs::FsEntry* find(const std::string& path) const {
        for (const auto& e : entries)
            if (e.path == path && !e.deleted) return &e;
        return nullptr;
    }
};

// Mounts, walks everything and reads every extent: what a scan does.
Walked mountAndWalk(const std::string& path) {
    Walked w;
    w.source = source::FileBlockSource::open(path);
    auto v = fs::openVolume(w.source);
    w.fs = std::move(v.fileSystem);
    w.entries = vt::walkAll(*w.fs, &w.result);
    for (const auto& e : w.entries) {
        vt::sha256OfExtents(*w.source, e.extents);
        vt::sha256OfExtents(*w.source,
                            w.fs->contiguousExtents(e.firstCluster, std::min<uint64_t>(e.size, 1 << 20)));
    }
    w.fs->liveOwnership();
    return w;
}

class DamagedImageTest : public ::testing::TestWithParam<std::string> {
  protected:
    const vt::TeslaCamImage& fixture() const { return vt::teslaCamImage(GetParam()); }
    std::string copy(const std::string& what) const {
        return vt::scratchCopy(fixture().imagePath, GetParam() + "-" + what + ".img");
    }
    bool exfat() const { return GetParam() == "exfat"; }
};

TEST_P(DamagedImageTest, ACutImageGivesThePartBeforeTheCut) {
    const auto& big = clipNamed(fixture().truth, "10-00-00-right_pillar.mp4");
    uint64_t cut = big["extents"][0]["sourceOffset"].get<uint64_t>() + big["size"].get<uint64_t>() / 2;
    std::string path = copy("cut");
    std::filesystem::resize_file(path, cut);
    Walked whole = mountAndWalk(fixture().imagePath);
    Walked w = mountAndWalk(path);
    EXPECT_FALSE(w.fs->mountNotes().empty());
    int intact = 0, broken = 0;
    for (const auto& clip : fixture().truth["clips"]) {
        if (!clip["live"].get<bool>()) continue;
        const fs::FsEntry* e = w.find(clip["path"]);
        const fs::FsEntry* original = whole.find(clip["path"]);
        ASSERT_NE(original, nullptr);
        // A directory is read in chain order up to the first cluster past the cut.
        const std::string parentPath = original->path.substr(0, original->path.rfind('/'));
        const fs::FsEntry* parent = whole.find(parentPath);
        ASSERT_NE(parent, nullptr);
        uint64_t position = 0, recordAt = UINT64_MAX, readable = UINT64_MAX;
        for (const auto& x : parent->extents) {
            if (readable == UINT64_MAX && x.sourceOffset + x.length > cut) readable = position;
            if (original->entryOffset >= x.sourceOffset && original->entryOffset < x.sourceOffset + x.length)
                recordAt = position + (original->entryOffset - x.sourceOffset);
            position += x.length;
        }
        ASSERT_NE(recordAt, UINT64_MAX);
        bool recordLost = readable != UINT64_MAX && recordAt + original->entryBytes > readable;
        if (recordLost) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr) << clip["path"];
        uint64_t end = 0;
        for (const auto& x : clip["extents"])
            end = std::max(end, x["sourceOffset"].get<uint64_t>() + x["length"].get<uint64_t>());
        if (end <= cut) {
            EXPECT_EQ(e->chain, fs::ChainState::resolved) << e->path;
            EXPECT_EQ(vt::sha256OfExtents(*w.source, e->extents), clip["sha256"].get<std::string>());
            ++intact;
        } else {
            EXPECT_EQ(e->chain, fs::ChainState::broken) << e->path;
            for (const auto& x : e->extents) EXPECT_LE(x.sourceOffset + x.length, cut);
            ++broken;
        }
    }
    EXPECT_GT(intact, 3);
    EXPECT_GT(broken, 3);
}

TEST_P(DamagedImageTest, AnImageCutInsideItsMetadataIsAnInvalidFilesystem) {
    for (uint64_t size : {uint64_t{0}, uint64_t{700}, uint64_t{4096}, uint64_t{200000}}) {
        SCOPED_TRACE(size);
        std::string path = copy("cut-meta");
        std::filesystem::resize_file(path, size);
        try {
            mountAndWalk(path);
            ADD_FAILURE() << "mounted";
        } catch (const source::SourceError& e) {
            EXPECT_EQ(e.kind(), source::SourceErrorKind::invalidFilesystem) << e.what();
        }
    }
}

TEST_P(DamagedImageTest, AZeroedBootSectorMountsFromTheBackup) {
    std::string path = copy("boot");
    vt::patchFile(path, 0, std::vector<uint8_t>(512, 0));
    Walked w = mountAndWalk(path);
    ASSERT_FALSE(w.fs->mountNotes().empty());
    EXPECT_NE(w.fs->mountNotes()[0].find("backup"), std::string::npos);
    int live = 0;
    for (const auto& clip : fixture().truth["clips"])
        if (clip["live"].get<bool>()) {
            const fs::FsEntry* e = w.find(clip["path"]);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(vt::sha256OfExtents(*w.source, e->extents), clip["sha256"].get<std::string>());
            ++live;
        }
    EXPECT_GT(live, 10);
}

TEST_P(DamagedImageTest, ALoopingChainIsCutAndReported) {
    std::string path = copy("loop");
    const auto& clip = exfat() ? clipNamed(fixture().truth, "10-02-00-right_repeater.mp4")
                               : clipNamed(fixture().truth, "10-00-00-right_pillar.mp4");
    uint32_t first = clip["firstCluster"];
    uint64_t fatOffset = fatOffsetOf(path, exfat());
    // The chain's tenth cluster (exFAT: its second) leads back to its third.
    uint32_t from = exfat() ? first : first + 10;
    uint32_t to = exfat() ? first : first + 2;
    vt::patchFile(path, fatOffset + uint64_t{from} * 4, vt::le32Bytes(to));
    Walked w = mountAndWalk(path);
    const fs::FsEntry* e = w.find(clip["path"]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->chain, fs::ChainState::broken);
    EXPECT_NE(e->chainProblem.find("loops"), std::string::npos) << e->chainProblem;
    uint64_t resolved = 0;
    for (const auto& x : e->extents) resolved += x.length;
    EXPECT_LT(resolved, e->size);
    bool reported = false;
    for (const auto& p : w.result.problems) reported |= p.find("loops") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_P(DamagedImageTest, ACrossLinkedEntryIsFlagged) {
    std::string path = copy("xlink");
    Walked before = mountAndWalk(vt::teslaCamImage(GetParam()).imagePath);
    const fs::FsEntry* a = before.find("/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    const fs::FsEntry* b =
        before.find("/TeslaCam/SavedClips/2024-05-01_10-05-12/2024-05-01_10-04-00-front.mp4");
    ASSERT_TRUE(a && b);
    if (exfat()) {
        // The stream extension record follows the file record.
        vt::patchFile(path, b->entryOffset + 32 + 20, vt::le32Bytes(a->firstCluster));
    } else {
        uint64_t sfn = b->entryOffset + b->entryBytes - 32;
        vt::patchFile(path, sfn + 26,
                      {static_cast<uint8_t>(a->firstCluster), static_cast<uint8_t>(a->firstCluster >> 8)});
        vt::patchFile(
            path, sfn + 20,
            {static_cast<uint8_t>(a->firstCluster >> 16), static_cast<uint8_t>(a->firstCluster >> 24)});
    }
    Walked w = mountAndWalk(path);
    const fs::FsEntry* a2 = w.find(a->path);
    const fs::FsEntry* b2 = w.find(b->path);
    ASSERT_TRUE(a2 && b2);
    EXPECT_FALSE(a2->crossLinked);
    EXPECT_TRUE(b2->crossLinked);
}

TEST_P(DamagedImageTest, ADirectoryLeadingBackIsWalkedOnce) {
    std::string path = copy("dirloop");
    Walked before = mountAndWalk(vt::teslaCamImage(GetParam()).imagePath);
    const fs::FsEntry* docs = before.find("/Documents");
    const fs::FsEntry* tesla = before.find("/TeslaCam");
    ASSERT_TRUE(docs && tesla);
    if (exfat()) {
        vt::patchFile(path, docs->entryOffset + 32 + 20, vt::le32Bytes(tesla->firstCluster));
    } else {
        uint64_t sfn = docs->entryOffset + docs->entryBytes - 32;
        vt::patchFile(path, sfn + 26, {static_cast<uint8_t>(tesla->firstCluster), 0});
        vt::patchFile(path, sfn + 20, {0, 0});
    }
    Walked w = mountAndWalk(path);
    EXPECT_GE(w.result.loopsAvoided, 1u);
    EXPECT_FALSE(w.result.stopped);
    EXPECT_LT(w.entries.size(), before.entries.size());
    for (const auto& e : w.entries) EXPECT_NE(e.path.rfind("/Documents/", 0), 0u) << e.path;
}

TEST_P(DamagedImageTest, GarbageOverTheFatOrADirectoryStillWalks) {
    std::mt19937 rng(11);
    Walked before = mountAndWalk(vt::teslaCamImage(GetParam()).imagePath);
    const fs::FsEntry* recent = before.find("/TeslaCam/RecentClips");
    ASSERT_NE(recent, nullptr);
    ASSERT_FALSE(recent->extents.empty());
    const std::string fatPath = copy("fat-garbage");
    uint64_t fatOffset = fatOffsetOf(fatPath, exfat());
    std::vector<uint8_t> junk(8192);
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    vt::patchFile(fatPath, fatOffset, junk);
    const std::string dirPath = copy("dir-garbage");
    std::vector<uint8_t> dirJunk(recent->extents[0].length);
    for (auto& x : dirJunk) x = static_cast<uint8_t>(rng());
    vt::patchFile(dirPath, recent->extents[0].sourceOffset + 64, dirJunk);
    for (const std::string& p : {fatPath, dirPath}) {
        SCOPED_TRACE(p);
        Walked w = mountAndWalk(p);
        EXPECT_FALSE(w.result.stopped);
        EXPECT_NE(w.find("/TeslaCam/SentryClips/2024-05-02_22-10-05"), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(BothFileSystems, DamagedImageTest, ::testing::Values("fat32", "exfat"),
                         [](const auto& tested) { return tested.param; });

TEST(DamagedExfat, AMainBootRegionWithABadChecksumMountsFromTheBackup) {
    std::string path = vt::scratchCopy(vt::teslaCamImage("exfat").imagePath, "exfat-checksum.img");
    auto b = vt::readFileBytes(path, 512 + 100, 1);
    vt::patchFile(path, 512 + 100, {static_cast<uint8_t>(b[0] ^ 0x5A)});
    Walked w = mountAndWalk(path);
    ASSERT_EQ(w.fs->mountNotes().size(), 1u);
    EXPECT_NE(w.fs->mountNotes()[0].find("backup"), std::string::npos);
    // With both regions damaged the volume still mounts, noted, for recovery.
    vt::patchFile(path, 12 * 512 + 512 + 100, {0x77});
    Walked both = mountAndWalk(path);
    ASSERT_EQ(both.fs->mountNotes().size(), 1u);
    EXPECT_NE(both.fs->mountNotes()[0].find("checksum"), std::string::npos);
    EXPECT_NE(both.find("/TeslaCam/RecentClips"), nullptr);
}

}  // namespace

namespace {

// exfat-fuse leaves a deleted file's FAT entries as they were: a fragmented clip deleted
// that way is followed through them while they still form a clean chain.
TEST(DamagedExfat, ADeletedFragmentedClipFollowsItsOldChainWhileItHolds) {
    const auto& fixture = vt::teslaCamImage("exfat");
    const auto& clip = clipNamed(fixture.truth, "10-02-00-right_repeater.mp4");
    Walked whole = mountAndWalk(fixture.imagePath);
    const fs::FsEntry* live = whole.find(clip["path"]);
    ASSERT_NE(live, nullptr);
    ASSERT_GE(live->extents.size(), 2u);

    std::string path = vt::scratchCopy(fixture.imagePath, "exfat-deleted-fragmented.img");
    auto set = vt::readFileBytes(path, live->entryOffset, live->entryBytes);
    for (size_t k = 0; k < set.size(); k += 32)
        vt::patchFile(path, live->entryOffset + k, {uint8_t(set[k] & 0x7F)});
    Walked w = mountAndWalk(path);
    const fs::FsEntry* deleted = nullptr;
    for (const auto& e : w.entries)
        if (e.deleted && e.path == clip["path"].get<std::string>()) deleted = &e;
    ASSERT_NE(deleted, nullptr);
    EXPECT_TRUE(deleted->nameComplete);
    EXPECT_FALSE(deleted->noFatChain);
    EXPECT_EQ(deleted->chain, fs::ChainState::resolved);
    EXPECT_EQ(deleted->extents, live->extents);
    EXPECT_EQ(vt::sha256OfExtents(*w.source, deleted->extents), clip["sha256"].get<std::string>());

    // Once the chain is broken (its first cluster reused as free), the entry says "unknown".
    uint64_t fat = fatOffsetOf(path, true);
    vt::patchFile(path, fat + uint64_t{live->firstCluster} * 4, vt::le32Bytes(0));
    Walked broken = mountAndWalk(path);
    int found = 0;
    for (const auto& e : broken.entries) {
        if (e.deleted && e.path == clip["path"].get<std::string>()) {
            EXPECT_EQ(e.chain, fs::ChainState::unknown);
            ++found;
        }
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
