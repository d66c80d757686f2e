// The readers against TeslaCam images made by real tools, checked clip by clip against
// the ground truth the fixture maker recorded.
#include <gtest/gtest.h>

#include <thread>

#include "fs/utf16_text.h"
#include "fs_test_support.h"

using namespace quintrel;
using velmora::testing::sha256OfExtents;
using velmora::testing::teslaCamImage;

namespace {

struct Mounted {
    std::shared_ptr<source::FileBlockSource> source;
    fs::OpenedVolume volume;
    std::vector<fs::FsEntry> entries;
    fs::WalkResult walk;
    const nlohmann::json* truth = nullptr;

    const fs::FsEntry* find(const std::string& path, bool deleted) const {
        for (const auto& e : entries)
            if (e.deleted == deleted && fs::equalsIgnoreAsciiCase(e.path, path)) return &e;
        return nullptr;
    }
};

const Mounted& mounted(const std::string& fsName) {
    static std::map<std::string, Mounted> cache;
    if (auto it = cache.find(fsName); it != cache.end()) return it->second;
    const auto& image = teslaCamImage(fsName);
    Mounted m;
    m.truth = &image.truth;
    m.source = source::FileBlockSource::open(image.imagePath);
    m.volume = fs::openVolume(m.source);
    m.entries = velmora::testing::walkAll(*m.volume.fileSystem, &m.walk);
    return cache.emplace(fsName, std::move(m)).first->second;
}

class TeslaCamImageTest : public ::testing::TestWithParam<std::string> {
  protected:
    const Mounted& m() const { return mounted(GetParam()); }
    const fs::FileSystem& fsys() const { return *m().volume.fileSystem; }
    const nlohmann::json& truth() const { return *m().truth; }
    static std::vector<source::Extent> extentsOf(const nlohmann::json& clip) {
        std::vector<source::Extent> out;
        for (const auto& e : clip["extents"]) out.push_back({e["sourceOffset"], e["length"]});
        return out;
    }
    bool isExfat() const { return GetParam() == "exfat"; }
};

TEST_P(TeslaCamImageTest, MountsTheVolumeWithItsGeometryAndLabel) {
    EXPECT_EQ(fsys().typeName(), truth()["filesystem"].get<std::string>());
    EXPECT_EQ(fsys().volumeLabel().value_or(""), truth()["label"].get<std::string>());
    EXPECT_EQ(fsys().geometry().clusterSize, truth()["clusterSize"].get<uint32_t>());
    EXPECT_EQ(fsys().geometry().dataOffset, truth()["dataOffset"].get<uint64_t>());
    EXPECT_TRUE(fsys().mountNotes().empty());
    EXPECT_EQ(m().walk.unreadableDirectories, 0u);
    EXPECT_EQ(m().walk.loopsAvoided, 0u);
    EXPECT_FALSE(m().walk.stopped);
}

TEST_P(TeslaCamImageTest, LiveClipsResolveToTheirBytes) {
    int checked = 0, live = 0;
    for (const auto& clip : truth()["clips"]) {
        if (!clip["live"].get<bool>()) continue;
        ++live;
        SCOPED_TRACE(clip["path"].get<std::string>());
        const fs::FsEntry* e = m().find(clip["path"], false);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, clip["name"].get<std::string>());
        EXPECT_EQ(e->size, clip["size"].get<uint64_t>());
        EXPECT_EQ(e->firstCluster, clip["firstCluster"].get<uint32_t>());
        EXPECT_EQ(e->chain, fs::ChainState::resolved) << e->chainProblem;
        EXPECT_EQ(e->extents, extentsOf(clip));
        EXPECT_EQ(sha256OfExtents(fsys().source(), e->extents), clip["sha256"].get<std::string>());
        EXPECT_FALSE(e->crossLinked);
        ASSERT_TRUE(e->modified.has_value());
        EXPECT_GE(e->modified->year, 2024);
        ++checked;
    }
    EXPECT_EQ(checked, live);
    EXPECT_GE(live, 18);
}

TEST_P(TeslaCamImageTest, FragmentedClipHasEveryFragmentInOrder) {
    for (const auto& clip : truth()["clips"]) {
        if (!clip["fragmented"].get<bool>()) continue;
        const fs::FsEntry* e = m().find(clip["path"], false);
        ASSERT_NE(e, nullptr);
        EXPECT_GE(e->extents.size(), 2u);
        EXPECT_EQ(e->extents, extentsOf(clip));
        EXPECT_EQ(sha256OfExtents(fsys().source(), e->extents), clip["sha256"].get<std::string>());
        return;
    }
    FAIL() << "no fragmented clip in the ground truth";
}

// FAT zeroes a deleted file's chain, so its data is taken as contiguous from its first
// cluster; exFAT keeps NoFatChain and length, so the entry itself says where the data is.
TEST_P(TeslaCamImageTest, DeletedClipsKeepNameFirstClusterSizeAndData) {
    int intact = 0, overwritten = 0;
    for (const auto& clip : truth()["clips"]) {
        if (!clip["deleted"].get<bool>() || clip["orphaned"].get<bool>()) continue;
        SCOPED_TRACE(clip["path"].get<std::string>());
        const fs::FsEntry* e = m().find(clip["path"], true);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->nameComplete);
        EXPECT_EQ(e->name, clip["name"].get<std::string>());
        EXPECT_EQ(e->size, clip["size"].get<uint64_t>());
        EXPECT_EQ(e->firstCluster, clip["firstCluster"].get<uint32_t>());
        EXPECT_EQ(e->underDeletedDirectory, clip["inDeletedFolder"].get<bool>());
        std::vector<source::Extent> data;
        if (isExfat()) {
            EXPECT_TRUE(e->noFatChain);
            EXPECT_EQ(e->chain, fs::ChainState::resolved);
            data = e->extents;
        } else {
            EXPECT_EQ(e->chain, fs::ChainState::unknown);
            EXPECT_TRUE(e->extents.empty());
            data = fsys().contiguousExtents(e->firstCluster, e->size);
        }
        if (clip["overwritten"].get<bool>()) {
            EXPECT_GT(e->clustersNowInUse, 0u);
            EXPECT_NE(sha256OfExtents(fsys().source(), data), clip["sha256"].get<std::string>());
            ++overwritten;
        } else {
            EXPECT_EQ(e->clustersNowInUse, 0u);
            EXPECT_EQ(sha256OfExtents(fsys().source(), data), clip["sha256"].get<std::string>());
            ++intact;
        }
    }
    EXPECT_GE(intact, 4);
    EXPECT_EQ(overwritten, 1);
}

TEST_P(TeslaCamImageTest, OrphanedClipHasNoEntryButItsClustersAreFree) {
    const fs::ClusterBitmap owned = fsys().liveOwnership();
    for (const auto& clip : truth()["clips"]) {
        if (!clip["orphaned"].get<bool>()) continue;
        for (const auto& e : m().entries) {
            EXPECT_NE(e.name, clip["name"].get<std::string>());
            EXPECT_NE(e.firstCluster, clip["firstCluster"].get<uint32_t>()) << e.path;
        }
        uint32_t first = clip["firstCluster"];
        uint32_t clusters =
            static_cast<uint32_t>((clip["size"].get<uint64_t>() + fsys().geometry().clusterSize - 1) /
                                  fsys().geometry().clusterSize);
        EXPECT_EQ(owned.countSetInRange(first, clusters), 0u);
        EXPECT_EQ(fsys().allocation().countSetInRange(first, clusters), 0u);
        return;
    }
    FAIL() << "no orphaned clip in the ground truth";
}

TEST_P(TeslaCamImageTest, LiveOwnershipCoversLiveDataAndLeavesDeletedDataFree) {
    const fs::ClusterBitmap owned = fsys().liveOwnership();
    const uint32_t cs = fsys().geometry().clusterSize;
    for (const auto& clip : truth()["clips"]) {
        SCOPED_TRACE(clip["path"].get<std::string>());
        for (const auto& x : clip["extents"]) {
            auto first = fsys().clusterAt(x["sourceOffset"]);
            ASSERT_TRUE(first.has_value());
            uint32_t n = static_cast<uint32_t>((x["length"].get<uint64_t>() + cs - 1) / cs);
            uint64_t set = owned.countSetInRange(*first, n);
            if (clip["live"].get<bool>()) {
                EXPECT_EQ(set, n);
            } else if (!clip["overwritten"].get<bool>()) {
                EXPECT_EQ(set, 0u);
            } else {
                EXPECT_GT(set, 0u);
                EXPECT_LT(set, n);
            }
        }
    }
    // Everything a live entry owns is also allocated on the volume.
    const fs::ClusterBitmap& allocated = fsys().allocation();
    for (uint64_t c = 2; c < owned.bitCount(); ++c)
        if (owned.test(c)) {
            ASSERT_TRUE(allocated.test(c)) << "cluster " << c;
        }
}

TEST_P(TeslaCamImageTest, EventAndOtherFilesAreListedWithTheirState) {
    for (const auto& file : truth()["files"]) {
        SCOPED_TRACE(file["path"].get<std::string>());
        bool live = file["live"].get<bool>();
        const fs::FsEntry* e = m().find(file["path"], !live);
        if (!live && !isExfat()) {
            // A deleted 8.3 name loses its first letter; look it up by first cluster instead.
            if (!e) {
                for (const auto& c : m().entries)
                    if (c.deleted && c.size == file["size"].get<uint64_t>() &&
                        c.path.substr(0, c.path.rfind('/')) ==
                            file["path"].get<std::string>().substr(
                                0, file["path"].get<std::string>().rfind('/')))
                        e = &c;
            }
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->size, file["size"].get<uint64_t>());
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->size, file["size"].get<uint64_t>());
        if (live) {
            EXPECT_EQ(sha256OfExtents(fsys().source(), e->extents), file["sha256"].get<std::string>());
        }
    }
}

TEST_P(TeslaCamImageTest, DeletedEventFolderIsWalkedWithItsChildren) {
    const fs::FsEntry* dir = m().find("/TeslaCam/SavedClips/2024-04-30_08-00-00", true);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->isDirectory);
    int children = 0;
    for (const auto& e : m().entries)
        if (e.path.rfind(dir->path + "/", 0) == 0) {
            EXPECT_TRUE(e.underDeletedDirectory);
            ++children;
        }
    EXPECT_EQ(children, 4);  // two clips, event.json, thumb.png
}

TEST_P(TeslaCamImageTest, StartPathsLimitTheWalkWhateverTheCase) {
    fs::WalkOptions options;
    options.startPaths = {"/teslacam/RECENTCLIPS"};
    std::vector<std::string> paths;
    fsys().walk(options, [&](const fs::FsEntry& e) {
        paths.push_back(e.path);
        return true;
    });
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "/TeslaCam/RecentClips");
    size_t recent = 0;
    for (const auto& p : paths) {
        EXPECT_EQ(p.rfind("/TeslaCam/RecentClips", 0), 0u) << p;
        recent += 1;
    }
    size_t expected = 1;
    for (const auto& e : m().entries)
        if (e.path.rfind("/TeslaCam/RecentClips/", 0) == 0) ++expected;
    EXPECT_EQ(recent, expected);
}

TEST_P(TeslaCamImageTest, WalkStopsWhenTheVisitorSaysSo) {
    uint64_t seen = 0;
    fs::WalkResult r = fsys().walk({}, [&](const fs::FsEntry&) { return ++seen < 5; });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(seen, 5u);
    fs::WalkOptions limited;
    limited.maxEntries = 7;
    r = fsys().walk(limited, [](const fs::FsEntry&) { return true; });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.entries, 7u);
}

TEST_P(TeslaCamImageTest, ListDirectoryShowsLiveAndDeletedChildren) {
    auto withDeleted = fsys().listDirectory("/TeslaCam/SavedClips", true);
    auto liveOnly = fsys().listDirectory("/TeslaCam/SavedClips", false);
    ASSERT_TRUE(withDeleted && liveOnly);
    EXPECT_EQ(liveOnly->size(), 1u);
    EXPECT_EQ(withDeleted->size(), 2u);
    EXPECT_FALSE(fsys().listDirectory("/TeslaCam/NoSuchFolder", true).has_value());
    auto root = fsys().listDirectory("/", false);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->size(), 3u);  // TeslaCam, Music, Documents
}

TEST_P(TeslaCamImageTest, ConcurrentWalksAgree) {
    std::vector<std::vector<fs::FsEntry>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = velmora::testing::walkAll(fsys()); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), m().entries.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].path, m().entries[i].path);
            EXPECT_EQ(r[i].extents, m().entries[i].extents);
        }
    }
}

TEST_P(TeslaCamImageTest, TheImageIsUnchangedByEveryOperation) {
    const std::string& path = teslaCamImage(GetParam()).imagePath;
    EXPECT_EQ(velmora::testing::sha256OfFile(path), truth()["sha256"].get<std::string>());
    {
        auto src = source::FileBlockSource::open(path);
        auto v = fs::openVolume(src);
        velmora::testing::walkAll(*v.fileSystem);
        v.fileSystem->liveOwnership();
        v.fileSystem->volumeLabel();
        for (const auto& e : velmora::testing::walkAll(*v.fileSystem)) {
            sha256OfExtents(*src, e.extents);
            sha256OfExtents(*src, v.fileSystem->contiguousExtents(e.firstCluster, e.size));
        }
        src->adviseSequential(0, src->size());
    }
    EXPECT_EQ(velmora::testing::sha256OfFile(path), truth()["sha256"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(BothFileSystems, TeslaCamImageTest, ::testing::Values("fat32", "exfat"),
                         [](const auto& tested) { return tested.param; });

}  // namespace
