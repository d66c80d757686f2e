#include "media/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <random>

#include "media/clip_source.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"
#include "source/memory_block_source.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
using fx::wholeFile;
namespace fsys = std::filesystem;

ThumbnailJob jobFor(const std::string& id, const fsys::path& path, std::vector<fsys::path> references = {}) {
    ThumbnailJob job;
    job.clipId = id;
    job.bytes = wholeFile(path);
    job.references = [references] {
        std::vector<ReferenceClip> out;
        for (const auto& r : references) out.push_back({r.string(), wholeFile(r)});
        return out;
    };
    return job;
}

void expectShowsFirstFrame(const ThumbnailOutcome& outcome, const fsys::path& original, double minPsnr = 30) {
    ASSERT_TRUE(outcome.jpeg.has_value()) << outcome.error.value_or("");
    int w = 0, h = 0;
    const auto luma = fx::jpegLuma(*outcome.jpeg, w, h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    const double quality = fx::psnr(luma, fx::referenceLuma(original));
    EXPECT_GT(quality, minPsnr) << original;
}

struct ClipCase {
    const char* name;
    fsys::path (*make)();
};

class IntactClipThumbnail : public ::testing::TestWithParam<ClipCase> {};

TEST_P(IntactClipThumbnail, ShowsItsFirstFrameLetterboxedInto320x180) {
    const fsys::path clip = GetParam().make();
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(jobFor("c1", clip));
    EXPECT_FALSE(outcome.fromMediaWalk);
    expectShowsFirstFrame(outcome, clip);
    EXPECT_EQ(outcome.imageStamp.value_or(-1), 0);
}

INSTANTIATE_TEST_SUITE_P(Clips, IntactClipThumbnail,
                         ::testing::Values(ClipCase{"h264", &fx::h264Clip}, ClipCase{"hevc", &fx::hevcClip},
                                           ClipCase{"wide", &fx::wideClip}, ClipCase{"tall", &fx::tallClip}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(ThumbnailMaker, ReadsAClipEmbeddedAtAnOffsetOfABiggerSource) {
    const auto clip = fx::readFile(fx::h264Clip());
    std::vector<uint8_t> image(777 * 1024 + clip.size() + 300 * 1024);
    std::mt19937 rng(7);
    for (auto& b : image) b = uint8_t(rng());
    std::copy(clip.begin(), clip.end(), image.begin() + 777 * 1024);
    const fsys::path path = fx::dir() / "embedded.img";
    fx::writeFile(path, image);
    ClipSource source(source::FileBlockSource::open(path.string()));
    ThumbnailJob job;
    job.clipId = "embedded";
    job.bytes = source.clip(777 * 1024, clip.size());
    ThumbnailMaker maker(320, 180);
    expectShowsFirstFrame(maker.make(job), fx::h264Clip());
}

struct MoovlessCase {
    const char* name;
    fsys::path (*clip)();
    fsys::path (*sibling)();
    fsys::path (*original)();
};

class MoovlessThumbnail : public ::testing::TestWithParam<MoovlessCase> {};

TEST_P(MoovlessThumbnail, DecodesTheMediaDataWithASiblingsParameterSets) {
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(jobFor("m", GetParam().clip(), {GetParam().sibling()}));
    EXPECT_TRUE(outcome.fromMediaWalk);
    expectShowsFirstFrame(outcome, GetParam().original());
}

TEST_P(MoovlessThumbnail, WithoutASiblingGivesAClearPerClipError) {
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(jobFor("m", GetParam().clip()));
    EXPECT_FALSE(outcome.jpeg.has_value());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(outcome.error->find("no decodable keyframe"), std::string::npos) << *outcome.error;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, MoovlessThumbnail,
    ::testing::Values(MoovlessCase{"h264", &fx::moovlessH264Clip, &fx::siblingH264Clip, &fx::h264Clip},
                      MoovlessCase{"hevc", &fx::moovlessHevcClip, &fx::siblingHevcClip, &fx::hevcClip}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(ThumbnailMaker, SiblingOfTheOtherCodecIsNotUsed) {
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(jobFor("m", fx::moovlessH264Clip(), {fx::siblingHevcClip()}));
    EXPECT_FALSE(outcome.jpeg.has_value());
}

TEST(ThumbnailMaker, MoovlessClipWithInBandParameterSetsNeedsNoSibling) {
    ThumbnailMaker maker(320, 180);
    const auto outcome = maker.make(jobFor("m", fx::moovlessInbandClip()));
    EXPECT_TRUE(outcome.fromMediaWalk);
    expectShowsFirstFrame(outcome, fx::inbandHeadersClip());
}

TEST(ThumbnailMaker, BatchMatchesResultsByIdAndKeepsPerClipErrorsApart) {
    const fsys::path junk = fx::dir() / "junk.mp4";
    {
        std::vector<uint8_t> bytes(200000);
        std::mt19937 rng(3);
        for (auto& b : bytes) b = uint8_t(rng());
        fx::writeFile(junk, bytes);
    }
    std::vector<ThumbnailJob> jobs;
    jobs.push_back(jobFor("a", fx::h264Clip()));
    jobs.push_back(jobFor("junk", junk));
    jobs.push_back(jobFor("b", fx::hevcClip()));
    ThumbnailJob unreadable;
    unreadable.clipId = "gone";
    unreadable.readError = "IO error: read failed";
    jobs.push_back(unreadable);
    for (int i = 0; i < 8; ++i) jobs.push_back(jobFor("more" + std::to_string(i), fx::wideClip()));

    ThumbnailMaker maker(320, 180);
    const auto outcomes = maker.makeAll(jobs);
    ASSERT_EQ(outcomes.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(outcomes[i].clipId, jobs[i].clipId);
    EXPECT_TRUE(outcomes[0].jpeg);
    EXPECT_FALSE(outcomes[1].jpeg);
    EXPECT_TRUE(outcomes[1].error);
    EXPECT_TRUE(outcomes[2].jpeg);
    EXPECT_EQ(outcomes[3].error.value_or(""), "IO error: read failed");
    for (size_t i = 4; i < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i].jpeg) << i;
}

TEST(ThumbnailMaker, ACancelledBatchAnswersEveryClipAsCancelled) {
    CancelFlag cancel;
    cancel.cancel();
    ThumbnailMaker maker(320, 180);
    const auto outcomes = maker.makeAll({jobFor("a", fx::h264Clip()), jobFor("b", fx::hevcClip())}, cancel);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& o : outcomes) {
        EXPECT_FALSE(o.jpeg);
        EXPECT_EQ(o.error.value_or(""), "operation cancelled");
    }
}

}  // namespace
}  // namespace quintrel::media
