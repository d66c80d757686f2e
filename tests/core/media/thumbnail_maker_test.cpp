#include "media/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "media/clip_source.h"
#include "media/decode_budget.h"
#include "media/picture_decoder.h"
#include "media/picture_renderer.h"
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

TEST(PictureRenderer, HatchesExactlyTheBlocksThePictureDataDidNotProduce) {
    // 64x32: four blocks across, two down; the block in row 1, column 2 is missing.
    DecodedPicture picture;
    picture.frame = makeFrame();
    picture.frame->format = AV_PIX_FMT_YUVJ420P;
    picture.frame->width = 64;
    picture.frame->height = 32;
    ASSERT_GE(av_frame_get_buffer(picture.frame.get(), 0), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 16 : 32); ++y)
            std::memset(picture.frame->data[p] + y * picture.frame->linesize[p], p ? 60 : 128, p ? 32 : 64);
    picture.blocksWide = 4;
    picture.blocksHigh = 2;
    picture.missing.assign(8, false);
    picture.missing[6] = true;
    picture.missingFraction = 1.0 / 8;

    const auto rect = PictureRenderer::fit(64, 32, 1.0, 64, 32);
    std::string error;
    FramePtr box = PictureRenderer::letterbox(*picture.frame, rect, 64, 32, error);
    ASSERT_TRUE(box) << error;
    PictureRenderer::hatchMissing(picture, rect, *box);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool missing = x >= 32 && x < 48 && y >= 16;
            const int luma = box->data[0][y * box->linesize[0] + x];
            const int chroma = box->data[1][(y / 2) * box->linesize[1] + x / 2];
            if (missing) {
                EXPECT_TRUE(luma == 128 / 3 || luma == 160 + 128 / 4) << x << "," << y << ": " << luma;
                EXPECT_EQ(chroma, 128) << x << "," << y;
            } else {
                ASSERT_NEAR(luma, 128, 2) << x << "," << y;
                ASSERT_NEAR(chroma, 60, 2) << x << "," << y;
            }
        }
    }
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

namespace quintrel::media {
namespace {

// The decode budget holds the room of a picture for as long as the picture lives, not only while
// the decoder runs: a batch of thumbnails holding their pictures cannot pass the budget.
TEST(PictureDecoder, APictureKeepsItsRoomInTheDecodeBudgetWhileItIsHeld) {
    const auto clip = testing::fixtures::wholeFile(testing::fixtures::h264Clip());
    const uint64_t before = DecodeBudget::instance().inUse();
    std::string error;
    std::optional<DecodedPicture> picture = PictureDecoder::fromIndexedClip(*clip, {}, error);
    ASSERT_TRUE(picture) << error;
    const uint64_t pixels = uint64_t(picture->frame->width) * uint64_t(picture->frame->height);
    EXPECT_GE(DecodeBudget::instance().inUse(), before + pixels);
    picture.reset();
    EXPECT_EQ(DecodeBudget::instance().inUse(), before);
}

}  // namespace
}  // namespace quintrel::media
