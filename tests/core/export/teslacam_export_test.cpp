#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "core_ops.h"
#include "fat_image.h"
#include "media_fixtures.h"
#include "scan/project_operations.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

// The shared TeslaCam images end to end: scan, thumbnails, classifier, export with repair and
// event sidecars; the source's SHA-256 is the same afterwards.
namespace quintrel::ops {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

class TeslaCamExport : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        root = fsys::temp_directory_path() /
               ("velmora-media-images-" + std::to_string(::getpid()) + "-" + GetParam());
        fsys::remove_all(root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (root / "data").c_str(), 1);
        destination = root / "export";
        fsys::create_directories(destination);
    }
    void TearDown() override { fsys::remove_all(root); }
    fsys::path root;
    fsys::path destination;
};

TEST_P(TeslaCamExport, ScannedClipsGetPicturesAndExportByteExact) {
    const auto& image = velmora::testing::teslaCamImage(GetParam());
    velmora::testing::SourceHashGuard guard(image.imagePath);
    const std::string project = "media_images_" + GetParam();
    scanDiskImageDiscovery(image.imagePath, project);
    scan::runFinish(std::nullopt, project, false, nullptr);
    const auto clips = store::ProjectStore::open(project).loadClips();
    std::map<std::string, const store::ClipRecord*> byName;
    for (const auto& c : clips) byName[c.filename] = &c;

    // Thumbnails of every clip, stored and loaded back.
    std::vector<rec::BatchThumbnailRequest> requests;
    for (const auto& c : clips) requests.push_back({c.id, c.diskOffset, c.size});
    const auto results = decodeThumbnailsBatch(image.imagePath, project, requests, 320, 180, true);
    ASSERT_EQ(results.size(), clips.size());
    std::map<std::string, const rec::BatchThumbnailResult*> resultOf;
    std::vector<rec::ThumbnailPersistRequest> persist;
    for (const auto& r : results) {
        resultOf[r.clipId] = &r;
        if (r.jpeg) persist.push_back({r.clipId, *r.jpeg, r.imageStamp, r.label, r.labelScore});
    }
    for (const auto& o : persistThumbnailBatch(project, persist, "none"))
        EXPECT_FALSE(o.saveError) << o.clipId;

    std::vector<rec::BatchRecoveryClip> toExport;
    std::map<std::string, nlohmann::json> truthOf;
    for (const auto& t : image.truth["clips"]) {
        const std::string name = t["name"];
        const bool readable =
            t["live"].get<bool>() || (t["dataIntact"].get<bool>() && !t["orphaned"].get<bool>());
        if (!readable) continue;
        SCOPED_TRACE(name);
        const auto it = byName.find(name);
        ASSERT_NE(it, byName.end());
        const auto& c = *it->second;
        EXPECT_TRUE(resultOf.at(c.id)->jpeg) << resultOf.at(c.id)->error.value_or("");
        truthOf[c.id] = t;
        toExport.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
    }
    ASSERT_GT(toExport.size(), 10u);
    const auto stored = loadClipThumbnailsBatch(project, [&] {
        std::vector<std::string> ids;
        for (const auto& p : persist) ids.push_back(p.clipId);
        return ids;
    }());
    ASSERT_EQ(stored.size(), persist.size());
    for (const auto& s : stored) EXPECT_EQ(s.jpeg, *resultOf.at(s.clipId)->jpeg);

    // Clips the scan could not name get a camera only when the classifier is sure.
    startMlClassification(project, nextMlRunId());
    // Waits for the run to end, however slow the machine: the bound only stops a hang.
    for (int i = 0; i < 30000 && !getMlClassificationProgress(project).done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(getMlClassificationProgress(project).done) << "the classifier run did not end";
    EXPECT_FALSE(getMlClassificationProgress(project).error);
    auto reloaded = store::ProjectStore::open(project);
    for (const auto& t : image.truth["clips"]) {
        if (!t["dataIntact"].get<bool>()) continue;
        for (const auto& c : reloaded.loadClips()) {
            if (c.facts.nameSource.rfind("ml_", 0) != 0 ||
                c.diskOffset != t["extents"][0]["sourceOffset"].get<uint64_t>())
                continue;
            EXPECT_EQ(std::string(store::cameraFileName(c.camera)), t["camera"].get<std::string>()) << c.id;
        }
    }

    const std::string op = "export-" + project + "-1";
    beginExportOperation(op);
    std::vector<std::string> saved;
    for (size_t i = 0; i < toExport.size(); i += 20) {
        const std::vector<rec::BatchRecoveryClip> chunk(
            toExport.begin() + long(i), toExport.begin() + long(std::min(toExport.size(), i + 20)));
        const auto result = recoverClipsBatch(image.imagePath, chunk, destination.string(), project, op, {});
        EXPECT_EQ(result.failed, 0);
        for (const auto& row : result.rows) {
            const auto& t = truthOf.at(row.clipId);
            SCOPED_TRACE(t["name"].get<std::string>());
            const fsys::path written = destination / row.unused2;
            if (t["noMoov"].get<bool>()) {
                EXPECT_EQ(row.outcome, "repaired_timing_estimated");
                EXPECT_GT(fx::decodedFrameCount(written), 0);
                EXPECT_EQ(
                    fx::capture("ffmpeg -nostdin -v error -i '" + written.string() + "' -f null - 2>&1"), "");
            } else {
                EXPECT_EQ(row.outcome, "published");
                EXPECT_EQ(fx::sha256File(written), t["sha256"].get<std::string>());
            }
            saved.push_back(row.clipId);
        }
    }
    const uint32_t sidecars =
        recoverSelectedEventSidecarsChecked(project, image.imagePath, destination.string(), saved, op);
    endExportOperation(op);
    // Live events always have their sidecar; a deleted event's sidecar is written only as its
    // original bytes.
    size_t found = 0;
    for (const auto& f : image.truth["files"]) {
        if (f["kind"] != "event-json") continue;
        const std::string path = f["path"];
        const std::string event = fsys::path(path).parent_path().filename().string();
        bool exported = false;
        for (const auto& [id, t] : truthOf)
            exported = exported || (t["event"].is_string() && t["event"].get<std::string>() == event);
        if (!exported) continue;
        const fsys::path sidecar = destination / (event + "-event.json");
        if (f["live"].get<bool>()) {
            EXPECT_TRUE(fsys::exists(sidecar)) << event;
        }
        if (fsys::exists(sidecar)) {
            EXPECT_EQ(fx::sha256File(sidecar), f["sha256"].get<std::string>()) << event;
            ++found;
        }
    }
    EXPECT_EQ(sidecars, found);
    EXPECT_TRUE(guard.unchanged());
}

// A small FAT32 drive with two saved events, scanned and exported by the core: what the sidecar
// step says depends only on the event.json files the drive holds.
class EventDetailsExport : public ::testing::Test {
  protected:
    void SetUp() override {
        root =
            fsys::temp_directory_path() / ("velmora-event-details-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(root);
        fsys::create_directories(root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (root / "data").c_str(), 1);
    }
    void TearDown() override { fsys::remove_all(root); }

    // Two events under SavedClips, one clip each; each event gets the given event.json, or none.
    velmora::testing::FatImage drive(const std::optional<std::string>& first,
                                     const std::optional<std::string>& second) {
        velmora::testing::FatImage image(root / "drive.img", {.label = "TESLADRIVE"});
        const char* events[] = {"2024-05-01_10-00-05", "2024-05-02_11-00-05"};
        const std::optional<std::string> sidecars[] = {first, second};
        image.makeFolders({"/TeslaCam", "/TeslaCam/SavedClips"});
        for (int i = 0; i < 2; ++i) {
            const std::string folder = std::string("/TeslaCam/SavedClips/") + events[i];
            image.makeFolders({folder});
            image.copy(i == 0 ? fx::h264Clip() : fx::siblingH264Clip(),
                       folder + "/" + std::string(events[i]).substr(0, 16) + "-00-front.mp4");
            if (!sidecars[i]) continue;
            const fsys::path local = root / "event.json";
            fx::writeFile(local, std::vector<uint8_t>(sidecars[i]->begin(), sidecars[i]->end()));
            image.copy(local, folder + "/event.json");
        }
        return image;
    }

    // Scans the drive, exports every clip and then their event details; the sidecar step's count or
    // its error text.
    std::pair<uint32_t, std::optional<std::string>> exportAll(const velmora::testing::FatImage& image) {
        const std::string project = "event_details_" + std::to_string(++runs);
        scanDiskImageDiscovery(image.path().string(), project);
        scan::runFinish(std::nullopt, project, false, nullptr);
        std::vector<rec::BatchRecoveryClip> clips;
        for (const auto& c : store::ProjectStore::open(project).loadClips())
            clips.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
        EXPECT_EQ(clips.size(), 2u);
        destination = root / ("export-" + std::to_string(runs));
        fsys::create_directories(destination);
        const std::string op = "export-" + project + "-1";
        beginExportOperation(op);
        const auto result =
            recoverClipsBatch(image.path().string(), clips, destination.string(), project, op, {});
        EXPECT_EQ(result.saved, 2);
        std::vector<std::string> saved;
        for (const auto& row : result.rows) saved.push_back(row.clipId);
        std::pair<uint32_t, std::optional<std::string>> out;
        try {
            out.first = recoverSelectedEventSidecarsChecked(project, image.path().string(),
                                                            destination.string(), saved, op);
        } catch (const std::exception& e) {
            out.second = e.what();
        }
        endExportOperation(op);
        return out;
    }

    fsys::path root;
    fsys::path destination;
    int runs = 0;
};

TEST_F(EventDetailsExport, EventFoldersWithoutEventJsonHaveNothingToCopy) {
    const auto [written, error] = exportAll(drive(std::nullopt, std::nullopt));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(written, 0u);
    for (const auto& entry : fsys::directory_iterator(destination))
        EXPECT_NE(entry.path().extension(), ".json") << entry.path();
}

TEST_F(EventDetailsExport, OnlyAnEventJsonThatCannotBeReadIsNamed) {
    const std::string honk = R"({"timestamp":"2024-05-01T10:00:05","reason":"user_interaction_honk"})";
    const auto [written, error] = exportAll(drive(honk, std::string("\x01\x7f garbage", 10)));
    ASSERT_TRUE(error.has_value()) << "the unreadable sidecar is reported";
    EXPECT_EQ(*error, "event details not copied: 2024-05-02_11-00-05-event.json: not valid JSON");
    const auto copied = fx::readFile(destination / "2024-05-01_10-00-05-event.json");
    EXPECT_EQ(std::string(copied.begin(), copied.end()), honk) << "the readable one is copied all the same";

    // One event with its event.json and one without: the missing one is no failure.
    const auto [alone, none] = exportAll(drive(honk, std::nullopt));
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(alone, 1u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, TeslaCamExport, ::testing::Values("fat32", "exfat"));

}  // namespace
}  // namespace quintrel::ops
