#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core_ops.h"
#include "export/export_operation_registry.h"
#include "forced_thumbnail_answer.h"
#include "media/classifier_service.h"
#include "media/media_admission.h"
#include "media_fixtures.h"
#include "store/project_store.h"
#include "test_project.h"

namespace quintrel::ops {
namespace {
namespace fx = testing::fixtures;
using store::CameraPosition;
using testing::TestProject;

std::vector<rec::BatchThumbnailRequest> requestsFor(const TestProject& project,
                                                    const std::vector<std::string>& ids) {
    std::vector<rec::BatchThumbnailRequest> out;
    for (const auto& id : ids) {
        const auto& r = project.record(id);
        out.push_back({r.id, r.diskOffset, r.size});
    }
    return out;
}

const rec::BatchThumbnailResult& resultFor(const std::vector<rec::BatchThumbnailResult>& results,
                                           const std::string& id) {
    for (const auto& r : results)
        if (r.clipId == id) return r;
    throw std::runtime_error("no result for " + id);
}

class ThumbnailOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        project = new TestProject("thumbs");
        project->add({"front", fx::h264Clip(), CameraPosition::front, "2024-05-01_10-00-00-front.mp4"});
        project->add({"back", fx::hevcClip(), CameraPosition::back, "2024-05-01_10-00-00-back.mp4"});
        project->add({"sibling", fx::siblingH264Clip(), CameraPosition::leftRepeater,
                      "2024-05-01_10-01-00-left_repeater.mp4"});
        project->add({"interrupted", fx::moovlessH264Clip(), CameraPosition::leftRepeater,
                      "2024-05-01_10-02-00-left_repeater.mp4", std::nullopt, std::nullopt,
                      store::Assessment::mediaIncomplete});
        TestProject::Clip locked{"locked", fx::wideClip(), CameraPosition::rightRepeater,
                                 "2024-05-01_10-00-00-right_repeater.mp4"};
        locked.encrypted = true;
        project->add(locked);
        project->build();
    }
    static void TearDownTestSuite() { delete project; }
    static TestProject* project;
};
TestProject* ThumbnailOps::project = nullptr;

TEST_F(ThumbnailOps, DecodedPicturesStoreAndLoadBackByteIdentical) {
    const auto results =
        decodeThumbnailsBatch(project->imagePath(), project->projectId(),
                              requestsFor(*project, {"front", "back", "interrupted"}), 320, 180, true);
    ASSERT_EQ(results.size(), 3u);
    std::vector<rec::ThumbnailPersistRequest> persist;
    for (const auto& r : results) {
        ASSERT_TRUE(r.jpeg) << r.clipId << ": " << r.error.value_or("");
        persist.push_back({r.clipId, *r.jpeg, r.imageStamp, r.label, r.labelScore});
    }
    // The interrupted clip borrowed its sibling's parameter sets: it still shows its own first frame.
    int w = 0, h = 0;
    EXPECT_GT(fx::psnr(fx::jpegLuma(*resultFor(results, "interrupted").jpeg, w, h),
                       fx::referenceLuma(fx::h264Clip())),
              30);

    beginExportOperation("export-thumbs-1");
    const auto outcomes = persistThumbnailBatch(project->projectId(), persist, "export-thumbs-1");
    endExportOperation("export-thumbs-1");
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.attempted);
        EXPECT_FALSE(o.saveError) << *o.saveError;
        EXPECT_FALSE(o.labelAttempted);
    }
    const auto loaded =
        loadClipThumbnailsBatch(project->projectId(), {"back", "front", "nobody", "interrupted"});
    ASSERT_EQ(loaded.size(), 3u);
    for (const auto& t : loaded) EXPECT_EQ(t.jpeg, *resultFor(results, t.clipId).jpeg) << t.clipId;
}

TEST_F(ThumbnailOps, ABusyOrPendingAnswerReachesEveryClipOfBothBatchKinds) {
    for (const char* text : {"media admission busy", "layout resolution is pending"}) {
        quintrel::testing::forceThumbnailAnswer(text);
        const auto results = decodeThumbnailsBatch(project->imagePath(), project->projectId(),
                                                   requestsFor(*project, {"front", "back"}), 320, 180, true);
        const auto cached = generateScopedCachedThumbnails(project->projectId(), project->imagePath(),
                                                           {"front"}, 320, 180, "none");
        quintrel::testing::forceThumbnailAnswer(std::nullopt);
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) {
            EXPECT_FALSE(r.jpeg);
            EXPECT_EQ(r.error.value_or(""), text);
        }
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached[0].error.value_or(""), text);
    }
}

TEST_F(ThumbnailOps, BatchesBeyondTheAdmittedNumberAnswerBusy) {
    std::vector<media::MediaAdmission::Ticket> held;
    for (int i = 0; i < media::MediaAdmission::kMaxBatches; ++i)
        held.push_back(media::MediaAdmission::tryEnter());
    const auto busy = decodeThumbnailsBatch(project->imagePath(), project->projectId(),
                                            requestsFor(*project, {"front"}), 320, 180, true);
    EXPECT_EQ(busy.at(0).error.value_or(""), "media admission busy");
    held.clear();
    const auto admitted = decodeThumbnailsBatch(project->imagePath(), project->projectId(),
                                                requestsFor(*project, {"front"}), 320, 180, true);
    EXPECT_TRUE(admitted.at(0).jpeg);
}

TEST_F(ThumbnailOps, AnUnreadableSourceFailsEachClipNotTheBatch) {
    const auto results =
        decodeThumbnailsBatch(project->folder().string() + "/missing.img", project->projectId(),
                              requestsFor(*project, {"front", "back"}), 320, 180, true);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_FALSE(r.jpeg);
        EXPECT_EQ(r.error.value_or("").rfind("File not found:", 0), 0u) << r.error.value_or("");
    }
}

TEST_F(ThumbnailOps, CachedPathAnswersStoredPicturesAndDecodesTheRest) {
    const auto first = decodeThumbnailsBatch(project->imagePath(), project->projectId(),
                                             requestsFor(*project, {"front"}), 320, 180, true);
    ASSERT_TRUE(first[0].jpeg);
    persistThumbnailBatch(project->projectId(),
                          {{"front", *first[0].jpeg, first[0].imageStamp, std::nullopt, std::nullopt}},
                          "none");
    const auto results =
        generateScopedCachedThumbnails(project->projectId(), project->imagePath(),
                                       {"front", "sibling", "locked", "ghost"}, 320, 180, "none");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(resultFor(results, "front").jpeg, first[0].jpeg);
    EXPECT_TRUE(resultFor(results, "sibling").jpeg);
    EXPECT_FALSE(resultFor(results, "locked").jpeg);
    EXPECT_TRUE(resultFor(results, "locked").error);
    EXPECT_FALSE(resultFor(results, "ghost").jpeg);
}

TEST_F(ThumbnailOps, ACancelledOperationStopsTheCachedPathAndTheStore) {
    beginExportOperation("export-thumbs-cancel");
    EXPECT_TRUE(cancelExportOperation("export-thumbs-cancel"));
    const auto results = generateScopedCachedThumbnails(project->projectId(), project->imagePath(),
                                                        {"sibling"}, 320, 180, "export-thumbs-cancel");
    EXPECT_EQ(results.at(0).error.value_or(""), "operation cancelled");
    const auto outcomes = persistThumbnailBatch(
        project->projectId(), {{"sibling", {0xFF, 0xD8, 0xFF, 0xE0}, {}, {}, {}}}, "export-thumbs-cancel");
    endExportOperation("export-thumbs-cancel");
    EXPECT_FALSE(outcomes.at(0).attempted);
    EXPECT_FALSE(cancelExportOperation("export-thumbs-cancel"));
}

TEST_F(ThumbnailOps, StoringRefusesWhatIsNotAPictureOfAKnownClip) {
    const auto outcomes = persistThumbnailBatch(
        project->projectId(),
        {{"ghost", {0xFF, 0xD8, 0xFF, 0xE0}, {}, {}, {}}, {"front", {1, 2, 3, 4}, {}, {}, {}}}, "none");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].attempted);
    EXPECT_TRUE(outcomes[0].saveError);
    EXPECT_TRUE(outcomes[1].saveError);
    EXPECT_THROW(persistThumbnailBatch("test-no-such-project", {}, "none"), std::runtime_error);
    EXPECT_TRUE(loadClipThumbnailsBatch("test-no-such-project", {"a"}).empty());
}

class AnalysisOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto cut = fx::dir() / "ops-cut.mp4";
        if (!std::filesystem::exists(cut)) {
            auto bytes = fx::readFile(fx::faststartClip());
            bytes.resize(bytes.size() * 3 / 4);
            fx::writeFile(cut, bytes);
        }
        project = new TestProject("analysis");
        project->add({"whole", fx::faststartClip(), CameraPosition::front, "2024-05-01_10-00-00-front.mp4"});
        project->add({"cut", cut, CameraPosition::back, "2024-05-01_10-00-00-back.mp4", std::nullopt,
                      std::nullopt, store::Assessment::pending});
        project->build();
    }
    static void TearDownTestSuite() { delete project; }
    static TestProject* project;
};
TestProject* AnalysisOps::project = nullptr;

TEST_F(AnalysisOps, PlayableSectionOfACutClipIsRecordedInItsFacts) {
    const std::string handle = beginPlayableSection(project->projectId(), "cut", project->imagePath());
    const auto section = runPlayableSection(handle);
    EXPECT_EQ(section.status, "partial");
    EXPECT_GT(section.playableFrames, 0);
    EXPECT_LT(section.playableFrames, 20);
    EXPECT_EQ(section.intendedFrames, 20);
    EXPECT_GT(section.ticksPerSecond, 0);
    EXPECT_FALSE(cancelPlayableSection(handle));  // the handle ends with its run

    auto db = store::ProjectStore::open(project->projectId());
    const auto clip = db.findClip("cut");
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->facts.assessment, store::Assessment::partial);
    EXPECT_NE(std::find(clip->facts.evidence.begin(), clip->facts.evidence.end(), "authentic_sample_span_v1"),
              clip->facts.evidence.end());

    const auto whole =
        runPlayableSection(beginPlayableSection(project->projectId(), "whole", project->imagePath()));
    EXPECT_EQ(whole.status, "complete");
    EXPECT_EQ(whole.playableFrames, 20);
    EXPECT_EQ(double(whole.durationTicks) / double(whole.ticksPerSecond), 2.0);
}

TEST_F(AnalysisOps, CancelBeforeTheRunEndsItWithTheCancellationText) {
    const std::string handle = beginPlayableSection(project->projectId(), "whole", project->imagePath());
    EXPECT_TRUE(cancelPlayableSection(handle));
    try {
        runPlayableSection(handle);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "playable-section analysis cancelled");
    }
    EXPECT_THROW(runPlayableSection(handle), std::runtime_error);
    EXPECT_THROW(beginPlayableSection(project->projectId(), "", project->imagePath()), std::exception);
    EXPECT_THROW(
        runPlayableSection(beginPlayableSection(project->projectId(), "ghost", project->imagePath())),
        std::runtime_error);
}

TEST_F(AnalysisOps, ApproximatePreviewRunsOnceAndHonoursCancel) {
    const auto preview =
        runApproximatePreview(beginApproximatePreview(project->projectId(), "whole", project->imagePath()));
    EXPECT_TRUE(preview.original);
    EXPECT_EQ(preview.reconstructedFraction, 0.0);
    EXPECT_FALSE(preview.imageBytes.empty());

    const std::string handle = beginApproximatePreview(project->projectId(), "whole", project->imagePath());
    EXPECT_TRUE(cancelApproximatePreview(handle));
    try {
        runApproximatePreview(handle);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "preview cancelled");
    }
    EXPECT_FALSE(cancelApproximatePreview("preview-unknown"));
}

class ClassifierOps : public ::testing::Test {
  protected:
    static constexpr int kKnown = 4;

    // Six cameras with four known clips each; two clips per camera whose names were lost; one clip
    // of a scene no camera shows; one lost clip without a picture.
    static void SetUpTestSuite() {
        project = new TestProject("classifier");
        for (int cam = 0; cam < 6; ++cam) {
            for (int v = 0; v < kKnown + 2; ++v) {
                TestProject::Clip c;
                c.id = "c" + std::to_string(cam) + "-" + std::to_string(v);
                c.file = fx::cameraClip(cam, v);
                c.camera = v < kKnown ? CameraPosition(cam) : CameraPosition::unknown;
                c.filename = v < kKnown ? "2024-05-01_10-0" + std::to_string(v) + "-00-cam.mp4"
                                        : "carved-" + c.id + ".mp4";
                project->add(c);
            }
        }
        project->add({"foreign", fx::siblingH264Clip(), CameraPosition::unknown, "carved-foreign.mp4"});
        project->add({"blank", fx::moovlessHevcClip(), CameraPosition::unknown, "carved-blank.mp4"});
        project->build();
        std::vector<rec::BatchThumbnailRequest> requests;
        for (const auto& r : project->records())
            if (r.id != "blank") requests.push_back({r.id, r.diskOffset, r.size});
        const auto results =
            decodeThumbnailsBatch(project->imagePath(), project->projectId(), requests, 320, 180, true);
        std::vector<rec::ThumbnailPersistRequest> persist;
        for (const auto& r : results)
            if (r.jpeg) persist.push_back({r.clipId, *r.jpeg, r.imageStamp, r.label, r.labelScore});
        persistThumbnailBatch(project->projectId(), persist, "none");
    }
    static void TearDownTestSuite() { delete project; }
    static TestProject* project;

    static rec::MlClassificationProgress waitForRun(const std::string& projectId) {
        // However slow the machine: the bound only stops a hang.
        for (int i = 0; i < 30000; ++i) {
            const auto p = getMlClassificationProgress(projectId);
            if (p.done) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the classifier run did not end");
    }
};
TestProject* ClassifierOps::project = nullptr;

TEST_F(ClassifierOps, ACancelledRunWritesNothing) {
    media::CancelFlag cancel;
    cancel.cancel();
    media::ClassificationProgress progress;
    try {
        media::ClassifierService::runNow(project->projectId(), cancel, {}, progress);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "operation cancelled");
    }
    for (const auto& c : store::ProjectStore::open(project->projectId()).loadClips())
        EXPECT_NE(c.facts.nameSource.rfind("ml_", 0), 0u);
}

TEST_F(ClassifierOps, LabelsConfidentClipsAndLeavesTheRestUnknown) {
    const auto before = getMlClassificationStats(project->projectId());
    EXPECT_EQ(before.remainingEligible, 13);  // 12 lost names and the foreign scene
    EXPECT_EQ(before.noThumbnailUnknown, 1);
    EXPECT_EQ(before.labelledHighConf, 0);

    const std::string runId = nextMlRunId();
    EXPECT_NE(runId, nextMlRunId());
    startMlClassification(project->projectId(), runId);
    const auto progress = waitForRun(project->projectId());
    EXPECT_FALSE(progress.error) << *progress.error;
    EXPECT_EQ(progress.attempted, progress.total);
    EXPECT_EQ(progress.total, 13);

    auto db = store::ProjectStore::open(project->projectId());
    int correct = 0;
    for (int cam = 0; cam < 6; ++cam) {
        for (int v = kKnown; v < kKnown + 2; ++v) {
            const auto clip = db.findClip("c" + std::to_string(cam) + "-" + std::to_string(v));
            ASSERT_TRUE(clip);
            if (clip->camera == CameraPosition::unknown) continue;
            EXPECT_EQ(clip->camera, CameraPosition(cam)) << clip->id;
            EXPECT_EQ(clip->facts.nameSource.rfind("ml_", 0), 0u);
            ++correct;
        }
    }
    EXPECT_EQ(correct, 12);
    EXPECT_EQ(db.findClip("foreign")->camera, CameraPosition::unknown);
    EXPECT_EQ(db.findClip("blank")->camera, CameraPosition::unknown);

    const auto after = getMlClassificationStats(project->projectId());
    EXPECT_EQ(after.labelledHighConf, 12);
    EXPECT_EQ(after.remainingEligible, 0);  // the foreign clip was tried on what is known now
    EXPECT_EQ(after.noThumbnailUnknown, 1);
}

TEST_F(ClassifierOps, RunsAreOnePerProjectAndCancelMatchesTheRunId) {
    EXPECT_FALSE(cancelMlClassification(project->projectId(), "ml-run-not-this-one"));
    EXPECT_THROW(startMlClassification("test-no-such-project", nextMlRunId()), std::runtime_error);
    EXPECT_THROW(getMlClassificationStats("test-no-such-project"), std::runtime_error);
    const auto idle = getMlClassificationProgress("test-never-ran");
    EXPECT_TRUE(idle.done);
    EXPECT_EQ(idle.total, 0);
}

}  // namespace
}  // namespace quintrel::ops
