/*
 * Scans a disk image into a project and checks the stored clips against the image's JSON ground
 * truth, once for each filesystem parameter. Discovery and the finish pass fill the project,
 * ProjectStore returns the clips, and their extents are used to re-read the image, so a hash
 * matches only when the extents lead to the right bytes. The same project is then loaded through
 * ops::loadClips and compared with the store index by index. The fixture redirects the data folder
 * before the test body runs, so the project lands in a temporary directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "core_ops.h"
#include "scan/project_operations.h"
#include "source/file_block_source.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

// The shared TeslaCam images (FAT32 and exFAT) with their ground truth, end to end through the
// operations: discovery, salvage, and a reload from the store.
using namespace quintrel;
namespace fsys = std::filesystem;

namespace {

class TeslaCamImages : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // Process id and parameter together keep parallel runs and the two filesystem instances
        // out of each other's folders.
        _root = fsys::temp_directory_path() /
                ("velmora-scan-images-" + std::to_string(::getpid()) + "-" + GetParam());
        fsys::remove_all(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
    }
    void TearDown() override { fsys::remove_all(_root); }
    fsys::path _root;
};

// Hashes the extents joined in list order, so a fragmented clip matches only if its pieces are
// complete and in sequence.
std::string sha256Of(const source::BlockSource& src, const std::vector<store::SourceExtent>& extents) {
    std::vector<uint8_t> bytes;
    for (const auto& e : extents) {
        size_t at = bytes.size();
        bytes.resize(at + e.length);
        // Trims the buffer to the count readAt returned; otherwise a short read would leave zero
        // padding in the hash.
        bytes.resize(at + src.readAt(e.sourceOffset, bytes.data() + at, e.length));
    }
    return velmora::testing::sha256OfBytes(bytes.data(), bytes.size());
}

TEST_P(TeslaCamImages, EveryClipWhoseDataSurvivesIsFoundWithItsBytes) {
    const auto& image = velmora::testing::teslaCamImage(GetParam());
    velmora::testing::SourceHashGuard guard(image.imagePath);
    const std::string project = "images_" + GetParam();
    ops::scanDiskImageDiscovery(image.imagePath, project);
    scan::runFinish(std::nullopt, project, false, nullptr);
    auto store = store::ProjectStore::open(project);
    auto clips = store.loadClips();
    auto src = source::FileBlockSource::open(image.imagePath);

    auto byName = [&](const std::string& name) -> const store::ClipRecord* {
        for (const auto& c : clips)
            if (c.filename == name) return &c;
        return nullptr;
    };
    auto byOffset = [&](uint64_t offset) -> const store::ClipRecord* {
        for (const auto& c : clips)
            if (c.diskOffset == offset) return &c;
        return nullptr;
    };

    size_t checked = 0;
    for (const auto& t : image.truth["clips"]) {
        std::string name = t["name"];
        SCOPED_TRACE(GetParam() + " " + t["status"].get<std::string>() + " " + name);
        bool live = t["live"].get<bool>();
        bool intact = t["dataIntact"].get<bool>();
        uint64_t first = t["extents"][0]["sourceOffset"].get<uint64_t>();
        // A live clip, or a deleted one with intact data that is not orphaned, must be found under
        // its original name. An intact orphan is looked up by its first extent's offset instead,
        // and its name is not checked.
        if (live || (intact && !t["orphaned"].get<bool>())) {
            const auto* c = byName(name);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(sha256Of(*src, c->extents), t["sha256"].get<std::string>());
            EXPECT_EQ(c->facts.origin, live ? store::Origin::live : store::Origin::deleted);
            EXPECT_EQ(c->facts.nameSource, live ? "directory_entry" : "deleted_directory_match");
            EXPECT_EQ(std::string(store::cameraFileName(c->camera)), t["camera"].get<std::string>());
            EXPECT_EQ(c->facts.timestampText, t["timestamp"].get<std::string>());
            EXPECT_EQ(c->folder, t["folder"].get<std::string>());
            EXPECT_EQ(c->disposition, store::Disposition::recoverable);
            // Without a moov the bytes still have to hash correctly, yet the clip counts as
            // incomplete media.
            EXPECT_EQ(c->facts.assessment, t["noMoov"].get<bool>() ? store::Assessment::mediaIncomplete
                                                                   : store::Assessment::intact);
            ++checked;
        } else if (intact) {
            const auto* c = byOffset(first);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(sha256Of(*src, c->extents), t["sha256"].get<std::string>());
            EXPECT_EQ(c->facts.origin, store::Origin::deleted);
            ++checked;
        } else {
            // Overwritten: never claimed as the intact original.
            for (const auto* c : {byName(name), byOffset(first)}) {
                // An overwritten clip may be missing altogether; a record under its old name or
                // old offset must pass both checks.
                if (!c) continue;
                EXPECT_NE(c->facts.assessment, store::Assessment::intact);
                EXPECT_NE(sha256Of(*src, c->extents), t["sha256"].get<std::string>());
            }
        }
    }
    // Stops the loop from passing on a truth file with too few surviving clips: at least 16 must
    // have been compared.
    EXPECT_GT(checked, 15u);
    for (const auto& f : image.truth["files"]) {
        if (f["kind"] != "other") continue;
        for (const auto& c : clips) EXPECT_NE(c.sourcePath, f["path"].get<std::string>());
    }
    // What the application reloads is what the scan stored.
    auto wire = ops::loadClips(project);
    ASSERT_EQ(wire.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(wire[i].id, clips[i].id);
        EXPECT_EQ(wire[i].diskOffset, clips[i].diskOffset);
        EXPECT_EQ(wire[i].size, clips[i].size);
        EXPECT_EQ(static_cast<int>(wire[i].cameraPosition), static_cast<int>(clips[i].camera));
        EXPECT_EQ(wire[i].facts.assessment, store::assessmentText(clips[i].facts.assessment));
        // On the wire the source path is the folder the clip's entry lies in, not its file.
        if (clips[i].sourcePath) {
            const std::string& file = *clips[i].sourcePath;
            // Drops the leading slash and the file name: in "/TeslaCam/RecentClips/a.mp4" the last
            // slash is at 21, so 20 characters from index 1 give "TeslaCam/RecentClips".
            EXPECT_EQ(wire[i].sourcePath, file.substr(1, file.rfind('/') - 1)) << file;
        } else {
            EXPECT_FALSE(wire[i].sourcePath);
        }
    }
    std::map<std::string, std::set<int>> camerasIn;
    for (const auto& w : wire)
        if (w.sourcePath) camerasIn[*w.sourcePath].insert(static_cast<int>(w.cameraPosition));
    // A folder absent from the map reads as an empty set, so a lost event folder fails with size
    // 0.
    EXPECT_EQ(camerasIn["TeslaCam/SavedClips/2024-05-01_10-05-12"].size(), 4u);
    EXPECT_EQ(camerasIn["TeslaCam/SentryClips/2024-05-02_22-10-05"].size(), 4u);
    EXPECT_GE(camerasIn["TeslaCam/RecentClips"].size(), 6u);
    EXPECT_EQ(ops::detectFilesystemLabel(image.imagePath), GetParam() == "exfat" ? "exFAT" : "FAT32");
    EXPECT_TRUE(guard.unchanged());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, TeslaCamImages, ::testing::Values("fat32", "exfat"));

}  // namespace
