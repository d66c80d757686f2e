#include <gtest/gtest.h>

#include <sstream>

#include "media/clip_source.h"
#include "media/playable_section_analyzer.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
using fx::Packet;
using fx::packetsOf;
using fx::wholeFile;
namespace fsys = std::filesystem;

// The faststart fixture: 20 samples at 10 fps, a sync sample every 5.
fsys::path damaged(const std::string& name,
                   const std::function<void(std::vector<uint8_t>&, const std::vector<Packet>&)>& damage) {
    const fsys::path out = fx::dir() / name;
    if (!fsys::exists(out)) {
        auto bytes = fx::readFile(fx::faststartClip());
        damage(bytes, packetsOf(fx::faststartClip()));
        fx::writeFile(out, bytes);
    }
    return out;
}

TEST(PlayableSection, IntactClipPlaysAllItsSamples) {
    const auto report = PlayableSectionAnalyzer::analyze(*wholeFile(fx::faststartClip()));
    EXPECT_FALSE(report.partial);
    EXPECT_EQ(report.playableFrames, 20);
    EXPECT_EQ(report.intendedFrames, 20);
    EXPECT_EQ(report.basis, PlayableBasis::sampleTable);
    ASSERT_GT(report.ticksPerSecond, 0);
    EXPECT_NEAR(double(report.durationTicks) / double(report.ticksPerSecond), 2.0, 1e-9);
}

struct CutCase {
    const char* name;
    int keptSamples;  // the file ends right after this many samples
};

class CutClip : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutClip, ReportsTheSamplesBeforeTheCut) {
    const int kept = GetParam().keptSamples;
    const auto clip =
        damaged(std::string("cut-") + GetParam().name + ".mp4", [&](auto& bytes, const auto& packets) {
            ASSERT_EQ(packets.size(), 20u);
            const auto& last = packets[size_t(kept - 1)];
            bytes.resize(last.pos + last.size);
        });
    const auto report = PlayableSectionAnalyzer::analyze(*wholeFile(clip));
    EXPECT_TRUE(report.partial);
    EXPECT_EQ(report.playableFrames, kept);
    EXPECT_EQ(report.intendedFrames, 20);
    EXPECT_EQ(report.firstFrame, 0u);
    EXPECT_NEAR(double(report.durationTicks) / double(report.ticksPerSecond), kept / 10.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Counts, CutClip,
                         ::testing::Values(CutCase{"1", 1}, CutCase{"7", 7}, CutCase{"13", 13},
                                           CutCase{"19", 19}),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct HoleCase {
    const char* name;
    int zeroedSample;
    int playable;
    int first;
};

class ZeroedSample : public ::testing::TestWithParam<HoleCase> {};

TEST_P(ZeroedSample, TheLongestRunFromASyncSampleWins) {
    const auto clip =
        damaged(std::string("hole-") + GetParam().name + ".mp4", [&](auto& bytes, const auto& packets) {
            const auto& p = packets[size_t(GetParam().zeroedSample)];
            std::fill(bytes.begin() + long(p.pos), bytes.begin() + long(p.pos + p.size), 0);
        });
    const auto report = PlayableSectionAnalyzer::analyze(*wholeFile(clip));
    EXPECT_TRUE(report.partial);
    EXPECT_EQ(report.playableFrames, GetParam().playable);
    EXPECT_EQ(report.firstFrame, uint32_t(GetParam().first));
    EXPECT_EQ(report.intendedFrames, 20);
}

// Sync samples are 0, 5, 10 and 15.
INSTANTIATE_TEST_SUITE_P(Holes, ZeroedSample,
                         ::testing::Values(HoleCase{"at2", 2, 15, 5}, HoleCase{"at12", 12, 12, 0},
                                           HoleCase{"at0", 0, 15, 5}, HoleCase{"at19", 19, 19, 0}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(PlayableSection, ClipWithoutIndexIsWalkedWithTimingFromASibling) {
    auto refs = [] { return std::vector<ReferenceClip>{{"sib", wholeFile(fx::siblingH264Clip())}}; };
    const auto report = PlayableSectionAnalyzer::analyze(*wholeFile(fx::moovlessH264Clip()), refs);
    EXPECT_EQ(report.basis, PlayableBasis::mediaWalk);
    EXPECT_TRUE(report.partial);
    EXPECT_TRUE(report.timingEstimated);
    EXPECT_EQ(report.playableFrames, 20);
    EXPECT_NEAR(double(report.durationTicks) / double(report.ticksPerSecond), 2.0, 1e-6);
}

TEST(PlayableSection, ClipWithoutIndexOrSiblingStillCountsItsFrames) {
    const auto report = PlayableSectionAnalyzer::analyze(*wholeFile(fx::moovlessHevcClip()));
    EXPECT_EQ(report.playableFrames, 20);
    EXPECT_GT(report.ticksPerSecond, 0);
}

TEST(PlayableSection, NothingPlayableIsAnError) {
    const fsys::path junk = fx::dir() / "zeros.mp4";
    fx::writeFile(junk, std::vector<uint8_t>(4096, 0));
    EXPECT_THROW(PlayableSectionAnalyzer::analyze(*wholeFile(junk)), std::runtime_error);
}

TEST(PlayableSection, CancelledAnalysisSaysSo) {
    CancelFlag cancel;
    cancel.cancel();
    try {
        PlayableSectionAnalyzer::analyze(*wholeFile(fx::faststartClip()), {}, cancel);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "playable-section analysis cancelled");
    }
}

}  // namespace
}  // namespace quintrel::media
