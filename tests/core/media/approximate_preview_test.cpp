#include <gtest/gtest.h>

#include <sstream>

#include "media/approximate_preview_maker.h"
#include "media/clip_source.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
using fx::Packet;
using fx::packetsOf;
using fx::wholeFile;
namespace fsys = std::filesystem;

// The all-intra fixture with the tail of the chosen samples overwritten by zeros.
fsys::path intraWithDamage(const std::string& name, const std::vector<int>& samples, double keep) {
    const fsys::path out = fx::dir() / name;
    if (!fsys::exists(out)) {
        auto bytes = fx::readFile(fx::intraClip());
        const auto packets = packetsOf(fx::intraClip());
        for (int s : samples) {
            const auto& p = packets.at(size_t(s));
            const uint64_t from = p.pos + uint64_t(double(p.size) * keep);
            std::fill(bytes.begin() + long(from), bytes.begin() + long(p.pos + p.size), 0);
        }
        fx::writeFile(out, bytes);
    }
    return out;
}

TEST(ApproximatePreview, IntactClipGivesAnOriginalPicture) {
    const auto preview = ApproximatePreviewMaker::make(*wholeFile(fx::h264Clip()));
    EXPECT_TRUE(preview.original);
    EXPECT_EQ(preview.reconstructedFraction, 0.0);
    int w = 0, h = 0;
    fx::jpegLuma(preview.jpeg, w, h);
    EXPECT_EQ(w, ApproximatePreviewMaker::kWidth);
    EXPECT_EQ(h, ApproximatePreviewMaker::kHeight);
}

TEST(ApproximatePreview, AnIntactLaterKeyframeStillCountsAsOriginal) {
    const auto clip = intraWithDamage("intra-first-damaged.mp4", {0}, 0.3);
    const auto preview = ApproximatePreviewMaker::make(*wholeFile(clip));
    EXPECT_TRUE(preview.original);
    EXPECT_EQ(preview.reconstructedFraction, 0.0);
    EXPECT_GT(preview.ptsMicros, 0);
}

TEST(ApproximatePreview, EveryKeyframeDamagedReportsTheShareThatIsReal) {
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto clip = intraWithDamage("intra-all-damaged.mp4", all, 0.5);
    const auto preview = ApproximatePreviewMaker::make(*wholeFile(clip));
    EXPECT_FALSE(preview.original);
    // Half of each picture's coded bytes survive: a real share of it is missing, but not all.
    EXPECT_GT(preview.reconstructedFraction, 0.1);
    EXPECT_LT(preview.reconstructedFraction, 0.95);
    EXPECT_FALSE(preview.jpeg.empty());
}

TEST(ApproximatePreview, MoreDamageMeansALargerReconstructedShare) {
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto light =
        ApproximatePreviewMaker::make(*wholeFile(intraWithDamage("intra-light.mp4", all, 0.8)));
    const auto heavy =
        ApproximatePreviewMaker::make(*wholeFile(intraWithDamage("intra-heavy.mp4", all, 0.3)));
    EXPECT_LT(light.reconstructedFraction, heavy.reconstructedFraction);
}

TEST(ApproximatePreview, ClipWithoutIndexUsesItsSiblingsParameterSets) {
    auto refs = [] { return std::vector<ReferenceClip>{{"s", wholeFile(fx::siblingHevcClip())}}; };
    const auto preview = ApproximatePreviewMaker::make(*wholeFile(fx::moovlessHevcClip()), refs);
    EXPECT_TRUE(preview.fromMediaWalk);
    EXPECT_TRUE(preview.original);
}

TEST(ApproximatePreview, NothingSurvivingIsAnError) {
    const fsys::path junk = fx::dir() / "zeros-preview.mp4";
    fx::writeFile(junk, std::vector<uint8_t>(8192, 0));
    EXPECT_THROW(ApproximatePreviewMaker::make(*wholeFile(junk)), std::runtime_error);
}

TEST(ApproximatePreview, CancelledBeforeTheStart) {
    CancelFlag cancel;
    cancel.cancel();
    try {
        ApproximatePreviewMaker::make(*wholeFile(fx::h264Clip()), {}, cancel);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "preview cancelled");
    }
}

}  // namespace
}  // namespace quintrel::media
