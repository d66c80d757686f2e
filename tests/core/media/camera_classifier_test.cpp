#include "media/camera_classifier.h"

#include <gtest/gtest.h>

#include "media/clip_source.h"
#include "media/thumbnail_features.h"
#include "media/thumbnail_maker.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

std::vector<float> featuresOf(const fsys::path& clip) {
    auto file = source::FileBlockSource::open(clip.string());
    const uint64_t size = file->size();
    ThumbnailJob job;
    job.clipId = clip.filename().string();
    job.bytes = std::make_shared<ClipBytes>(std::move(file), 0, size);
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(job);
    if (!outcome.jpeg) throw std::runtime_error("no thumbnail for " + clip.string());
    auto features = ThumbnailFeatures::fromJpeg(*outcome.jpeg);
    if (!features) throw std::runtime_error("no features for " + clip.string());
    return *features;
}

class CameraClassifierTest : public ::testing::Test {
  protected:
    static constexpr int kKnownVariants = 4;
    static constexpr int kUnknownVariants = 2;

    static void SetUpTestSuite() {
        for (int cam = 0; cam < kCameraCount; ++cam)
            for (int v = 0; v < kKnownVariants + kUnknownVariants; ++v)
                features()[cam][v] = featuresOf(fx::cameraClip(cam, v));
        foreign() = featuresOf(fx::siblingH264Clip());
    }
    static std::map<int, std::map<int, std::vector<float>>>& features() {
        static std::map<int, std::map<int, std::vector<float>>> f;
        return f;
    }
    static std::vector<float>& foreign() {
        static std::vector<float> f;
        return f;
    }
    static std::vector<ClassifierClip> knownClips() {
        std::vector<ClassifierClip> clips;
        for (int cam = 0; cam < kCameraCount; ++cam)
            for (int v = 0; v < kKnownVariants; ++v)
                clips.push_back({"k" + std::to_string(cam) + "-" + std::to_string(v), cam, features()[cam][v],
                                 std::nullopt});
        return clips;
    }
};

TEST_F(CameraClassifierTest, LabelsClipsOfAKnownCameraByNearestCentroid) {
    auto clips = knownClips();
    for (int cam = 0; cam < kCameraCount; ++cam)
        for (int v = kKnownVariants; v < kKnownVariants + kUnknownVariants; ++v)
            clips.push_back({"u" + std::to_string(cam) + "-" + std::to_string(v), std::nullopt,
                             features()[cam][v], std::nullopt});
    int attempts = 0;
    const auto outcome = CameraClassifier().classify(clips, {}, [&](const std::string&) { ++attempts; });
    EXPECT_EQ(attempts, kCameraCount * kUnknownVariants);
    EXPECT_EQ(outcome.labelled.size(), size_t(kCameraCount * kUnknownVariants));
    for (const auto& d : outcome.labelled) {
        EXPECT_EQ(d.method, "ml_centroid");
        EXPECT_EQ(d.camera, d.clipId[1] - '0') << d.clipId;
    }
}

TEST_F(CameraClassifierTest, LeavesAPictureUnlikeAnyCameraUnknown) {
    auto clips = knownClips();
    clips.push_back({"foreign", std::nullopt, foreign(), std::nullopt});
    clips.push_back({"no-thumbnail", std::nullopt, std::nullopt, std::nullopt});
    const auto outcome = CameraClassifier().classify(clips);
    EXPECT_TRUE(outcome.labelled.empty());
    EXPECT_EQ(outcome.uncertain, (std::vector<std::string>{"foreign", "no-thumbnail"}));
}

TEST_F(CameraClassifierTest, WithoutExamplesOfACameraNothingIsGuessed) {
    // Only front clips are known: a back clip has no camera to be compared against but front.
    std::vector<ClassifierClip> clips;
    for (int v = 0; v < kKnownVariants; ++v)
        clips.push_back({"f" + std::to_string(v), 0, features()[0][v], std::nullopt});
    clips.push_back({"back", std::nullopt, features()[1][4], std::nullopt});
    const auto outcome = CameraClassifier().classify(clips);
    EXPECT_TRUE(outcome.labelled.empty());
}

TEST_F(CameraClassifierTest, EliminationGivesTheOneCameraAnEventLacks) {
    std::vector<ClassifierClip> clips;
    // Event A has front, back and left repeater known; its fourth clip lost its name.
    clips.push_back({"a-front", 0, features()[0][0], "A"});
    clips.push_back({"a-back", 1, features()[1][0], "A"});
    clips.push_back({"a-left", 2, features()[2][0], "A"});
    clips.push_back({"a-lost", std::nullopt, std::nullopt, "A"});
    // Event B misses two cameras: no elimination is possible.
    clips.push_back({"b-front", 0, features()[0][1], "B"});
    clips.push_back({"b-back", 1, features()[1][1], "B"});
    clips.push_back({"b-lost", std::nullopt, std::nullopt, "B"});
    const auto outcome = CameraClassifier().classify(clips);
    ASSERT_EQ(outcome.labelled.size(), 1u);
    EXPECT_EQ(outcome.labelled[0].clipId, "a-lost");
    EXPECT_EQ(outcome.labelled[0].camera, 3);
    EXPECT_EQ(outcome.labelled[0].method, "ml_elimination");
    EXPECT_EQ(outcome.uncertain, (std::vector<std::string>{"b-lost"}));
}

TEST_F(CameraClassifierTest, EliminationYieldsToAPictureThatClearlyShowsAnotherCamera) {
    auto clips = knownClips();
    clips.push_back({"e-front", 0, features()[0][4], "E"});
    clips.push_back({"e-back", 1, features()[1][4], "E"});
    clips.push_back({"e-left", 2, features()[2][4], "E"});
    clips.push_back({"e-lp", 4, features()[4][4], "E"});
    clips.push_back({"e-rp", 5, features()[5][4], "E"});
    // The lost clip shows the front camera again, not the missing right repeater.
    clips.push_back({"e-lost", std::nullopt, features()[0][5], "E"});
    const auto outcome = CameraClassifier().classify(clips);
    ASSERT_EQ(outcome.labelled.size(), 1u);
    EXPECT_EQ(outcome.labelled[0].method, "ml_centroid");
    EXPECT_EQ(outcome.labelled[0].camera, 0);
}

}  // namespace
}  // namespace quintrel::media
