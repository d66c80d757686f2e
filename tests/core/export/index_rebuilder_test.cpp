/*
 * Checks the two calculations behind a rebuilt index, without any media: the order in which
 * decoded pictures are shown, and the duration of a frame together with whether it is an estimate.
 * Each is driven by a table of cases, and the description of a case is attached to its failures.
 */
#include "export/index_rebuilder.h"

#include <gtest/gtest.h>

namespace quintrel::exporting {
namespace {

// The output order lists decode positions in the order the pictures came out. The rank is the
// inverse: for each decode position, its place on screen. For {0, 2, 3, 1}, unit 1 comes out last
// and has rank 3, which gives {0, 3, 1, 2}. The shift is the largest lead of a decode position
// over its rank: units 2 and 3 have ranks 1 and 2, so it is 1. Without that delay they would be
// due before they are decoded.
struct OrderCase {
    const char* what;
    std::vector<int64_t> outputOrder;
    size_t units;
    size_t count;
    std::vector<int64_t> rank;
    int64_t shift;
};

TEST(IndexRebuilderOrder, TheLongestDecodedRunKeepsItsPresentationOrder) {
    const std::vector<OrderCase> cases{
        {"no reordering", {0, 1, 2, 3}, 4, 4, {0, 1, 2, 3}, 0},
        // I P B B in decode order shows as I B B P.
        {"two B-frames", {0, 2, 3, 1}, 4, 4, {0, 3, 1, 2}, 1},
        {"a picture lost in the middle ends the run", {0, 1, 3, 4}, 5, 2, {0, 1}, 0},
        {"the tail that never came out is left out", {0, 2, 1}, 5, 3, {0, 2, 1}, 1},
        {"positions outside the units are ignored", {-1, 0, 9, 1}, 2, 2, {0, 1}, 0},
        {"nothing decoded", {}, 3, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto order = IndexRebuilder::presentationOrder(c.outputOrder, c.units);
        EXPECT_EQ(order.count, c.count);
        EXPECT_EQ(order.rank, c.rank);
        EXPECT_EQ(order.shift, c.shift);
    }
}

// A frame duration counts ticks of the time base. With 90000 ticks a second, 36 frames a second
// give 90000 / 36 = 2500, 25 give 3600 and 30 give 3000. The sibling's 1000 ticks of 1/36000
// second also make 1/36 second. A zero duration or a zero rate means that this source has nothing
// to offer. Only a rate from the stream itself counts as not estimated.
struct TimingCase {
    const char* what;
    bool fromMediaItself;
    int configBaseNum, configBaseDen;
    int64_t configDuration;
    int ownNum, ownDen;
    IndexRebuilder::FrameTiming expected;
};

TEST(IndexRebuilderTiming, FrameTimesComeFromTheStreamThenTheSiblingThenAGuess) {
    const std::vector<TimingCase> cases{
        {"the stream's own rate", true, 1, 36000, 1000, 36, 1, {1, 90000, 2500, false}},
        {"the sibling's timing wins over a rate the stream did not give itself",
         false,
         1,
         36000,
         1000,
         30,
         1,
         {1, 36000, 1000, true}},
        {"own parameter sets without a rate take the sibling's",
         true,
         1,
         36000,
         1000,
         0,
         1,
         {1, 36000, 1000, true}},
        {"no sibling timing: the decoder's rate", false, 1, 0, 0, 25, 1, {1, 90000, 3600, true}},
        {"nothing known: 30 frames a second", false, 1, 0, 0, 0, 0, {1, 90000, 3000, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        media::DecoderConfig config;
        config.fromMediaItself = c.fromMediaItself;
        config.timeBaseNum = c.configBaseNum;
        config.timeBaseDen = c.configBaseDen;
        config.frameDuration = c.configDuration;
        const auto timing = IndexRebuilder::frameTiming(config, c.ownNum, c.ownDen);
        EXPECT_EQ(timing.timeBaseNum, c.expected.timeBaseNum);
        EXPECT_EQ(timing.timeBaseDen, c.expected.timeBaseDen);
        EXPECT_EQ(timing.frameDuration, c.expected.frameDuration);
        EXPECT_EQ(timing.estimated, c.expected.estimated);
    }
}

}  // namespace
}  // namespace quintrel::exporting
