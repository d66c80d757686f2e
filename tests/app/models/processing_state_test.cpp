/*
 * Checks that copyWith keeps the fields it is not given, that byte counts are worded in units of
 * 1024, and that shown progress stays between 0 and 1 whatever the raw value.
 */
#include "models/processing_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qt_printers.h"

namespace {

TEST(ProcessingState, CopyWithReplacesOnlyTheGivenFields) {
    ProcessingState state;
    state.message = QStringLiteral("Finding clips");
    state.phaseNumber = 2;
    state.bytesScanned = 500;
    const auto copy =
        state.copyWith({.canCancel = false, .phaseTitle = QStringLiteral("Previews"), .totalClips = 9});
    EXPECT_FALSE(copy.canCancel);
    EXPECT_EQ(copy.phaseTitle, QStringLiteral("Previews"));
    EXPECT_EQ(copy.totalClips, 9);
    EXPECT_EQ(copy.phaseNumber, 2);
    EXPECT_EQ(copy.message, state.message);
    EXPECT_EQ(copy.bytesScanned, 500);
}

TEST(ProcessingState, ByteTexts) {
    ProcessingState state;
    state.bytesScanned = 1536;
    state.totalBytes = 3LL * 1073741824;
    EXPECT_EQ(state.formattedBytesScanned(), QStringLiteral("1.5 KB"));
    EXPECT_EQ(state.formattedTotalBytes(), QStringLiteral("3.0 GB"));
}

TEST(ProcessingState, ShownFractionsAreClamped) {
    ProcessingState state;
    // NAN needs a row of its own: ordered comparisons with it are false, so a plain clamp can let
    // it through. It has to show as 0.0.
    const std::vector<std::pair<double, double>> cases = {
        {-0.5, 0.0}, {0.25, 0.25}, {1.7, 1.0}, {NAN, 0.0}, {INFINITY, 1.0}};
    for (const auto& [raw, shown] : cases) {
        state.progress = raw;
        state.phaseProgress = raw;
        EXPECT_DOUBLE_EQ(state.shownProgress(), shown) << raw;
        EXPECT_DOUBLE_EQ(*state.shownPhaseProgress(), shown) << raw;
    }
    // An absent phase progress stays absent rather than turning into 0.
    state.phaseProgress.reset();
    EXPECT_FALSE(state.shownPhaseProgress());
}

}  // namespace
