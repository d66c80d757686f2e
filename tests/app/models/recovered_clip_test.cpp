/*
 * Checks what a recovered clip derives from its stored fields, such as its confidence level,
 * repair flags, display name, sizes and times, and then the functions that work on lists of clips.
 * Clips start from the small helper below, and a test sets just the fields it needs. A clip's time
 * can come from its name or from the core's facts, and the name is asked first. Tests that pin a
 * time zone replace the global wallClockOf hook, so they belong in the fixture that puts it back.
 * Merging lists relies on clips being matched by id.
 */
#include "models/recovered_clip.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include "qt_printers.h"
#include "utils/date_format.h"

namespace {

RecoveredClip clip(const QString& id) {
    RecoveredClip c;
    c.id = id;
    c.filename = id + QStringLiteral(".mp4");
    return c;
}

struct ScoreCase {
    int score;
    ConfidenceLevel::Value level;
};

class ConfidenceLevelTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ConfidenceLevelTest, ThresholdsOfTheScore) {
    EXPECT_EQ(ConfidenceLevel::ofScore(GetParam().score), GetParam().level) << GetParam().score;
}

// Each threshold is tested from both sides: 85 and 84, 65 and 64, 40 and 39, 20 and 19. The
// threshold itself belongs to the higher level, so 85 is still high and 84 already medium. 100 and
// 0 close the range.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, ConfidenceLevelTest,
    ::testing::Values(ScoreCase{100, ConfidenceLevel::high}, ScoreCase{85, ConfidenceLevel::high},
                      ScoreCase{84, ConfidenceLevel::medium}, ScoreCase{65, ConfidenceLevel::medium},
                      ScoreCase{64, ConfidenceLevel::low}, ScoreCase{40, ConfidenceLevel::low},
                      ScoreCase{39, ConfidenceLevel::veryLow}, ScoreCase{20, ConfidenceLevel::veryLow},
                      ScoreCase{19, ConfidenceLevel::unrecoverable},
                      ScoreCase{0, ConfidenceLevel::unrecoverable}));

TEST(RecoveryConfidence, DescriptionsAndColours) {
    EXPECT_EQ((RecoveryConfidence{85, {}}).description(), QStringLiteral("Excellent (85%)"));
    EXPECT_EQ((RecoveryConfidence{70, {}}).description(), QStringLiteral("Good (70%)"));
    EXPECT_EQ((RecoveryConfidence{40, {}}).description(), QStringLiteral("Partial (40%)"));
    EXPECT_EQ((RecoveryConfidence{20, {}}).description(), QStringLiteral("Poor (20%)"));
    EXPECT_EQ((RecoveryConfidence{19, {}}).description(), QStringLiteral("Cannot Recover"));
    EXPECT_EQ(ConfidenceLevel(ConfidenceLevel::medium).foregroundOn(Brightness::light), 0xFF7A6100u);
    EXPECT_EQ(ConfidenceLevel(ConfidenceLevel::medium).foregroundOn(Brightness::dark), 0xFFFDD835u);
    EXPECT_EQ(clip(QStringLiteral("a")).confidenceLevel(), ConfidenceLevel::medium)
        << "no confidence reads as medium";
}

TEST(CameraPosition, CoreIndexMapsByPositionAndPastTheLastIsUnknown) {
    EXPECT_EQ(CameraPosition::fromCoreIndex(0), CameraPosition::front);
    EXPECT_EQ(CameraPosition::fromCoreIndex(5), CameraPosition::rightPillar);
    EXPECT_EQ(CameraPosition::fromCoreIndex(6), CameraPosition::unknown);
    EXPECT_EQ(CameraPosition::fromCoreIndex(99), CameraPosition::unknown);
    EXPECT_EQ(CameraPosition::fromCoreIndex(-1), CameraPosition::unknown);
    EXPECT_EQ(CameraPosition(CameraPosition::leftRepeater).badgeColor(), 0xFFBF360Cu);
}

// The first four fields are input and the last three the flags expected from them. Rows are filled
// by position and five bools stand side by side, so a swapped pair would still compile.
struct AssessmentCase {
    const char* assessment;
    const char* evidence;
    bool repairedFlag;
    bool encrypted;
    bool hasRepair;
    bool pendingAssessment;
    bool authenticPartial;
};

class AssessmentTest : public ::testing::TestWithParam<AssessmentCase> {};

TEST_P(AssessmentTest, DerivedFlags) {
    const auto& p = GetParam();
    RecoveredClip c = clip(QStringLiteral("x"));
    c.assessment = QString::fromLatin1(p.assessment);
    c.evidence = QString::fromLatin1(p.evidence);
    c.repaired = p.repairedFlag;
    c.encrypted = p.encrypted;
    EXPECT_EQ(c.hasRepair(), p.hasRepair) << p.assessment << " " << p.evidence;
    EXPECT_EQ(c.isPendingAssessment(), p.pendingAssessment) << p.assessment;
    EXPECT_EQ(c.isAuthenticPartial(), p.authenticPartial) << p.assessment << " " << p.evidence;
}

// The repaired flag counts beside intact, but not beside media_incomplete, content_failure or
// key_unavailable. The fat_chain_reassembly tag also marks an intact clip as repaired, while
// repaired and partial need neither flag nor tag. Evidence that is not a JSON array counts as
// none, even an object holding a known tag. key_unavailable is pending only together with the
// encrypted flag. The authentic partial carries the authentic_sample_span_v1 tag; partial with an
// empty list is just a repair.
INSTANTIATE_TEST_SUITE_P(
    Table, AssessmentTest,
    ::testing::Values(
        AssessmentCase{"intact", "[]", false, false, false, false, false},
        AssessmentCase{"intact", "[]", true, false, true, false, false},
        AssessmentCase{"media_incomplete", "[]", true, false, false, false, false},
        AssessmentCase{"content_failure", "[\"h264_index_rebuild\"]", true, false, false, false, false},
        AssessmentCase{"layout_deferred", "[\"fat_chain_reassembly\"]", false, false, false, false, false},
        AssessmentCase{"repaired", "[]", false, true, true, false, false},
        AssessmentCase{"partial", "[\"authentic_sample_span_v1\"]", false, true, true, false, true},
        AssessmentCase{"partial", "[]", false, false, true, false, false},
        AssessmentCase{"intact", "[\"fat_chain_reassembly\"]", false, false, true, false, false},
        AssessmentCase{"intact", "not json", false, false, false, false, false},
        AssessmentCase{"intact", "{}", false, false, false, false, false},
        AssessmentCase{"intact", "{\"tags\":[\"h264_index_rebuild\"]}", false, false, false, false, false},
        AssessmentCase{"key_unavailable", "[]", true, true, false, true, false},
        AssessmentCase{"key_unavailable", "[]", false, false, false, false, false},
        AssessmentCase{"pending", "[]", false, true, false, true, false},
        AssessmentCase{"unreadable_source", "[]", false, true, false, true, false},
        AssessmentCase{"invalid_layout", "[]", false, true, false, true, false}));

TEST(RecoveredClip, EvidenceTestsNeedAListOfTexts) {
    RecoveredClip c = clip(QStringLiteral("x"));
    // The 3 shows that an entry which is not a text does not spoil the rest of the list. The next
    // case puts the tag one level deeper, where it is not searched for.
    c.evidence = QStringLiteral("[\"playback_timing_estimated\", 3]");
    EXPECT_TRUE(c.isPlaybackTimingEstimated());
    c.evidence = QStringLiteral("[[\"playback_timing_estimated\"]]");
    EXPECT_FALSE(c.isPlaybackTimingEstimated());
    c.evidence = QString();
    EXPECT_FALSE(c.isPlaybackTimingEstimated());
}

TEST(RecoveredClip, EqualityAndHashUseTheIdAlone) {
    RecoveredClip a = clip(QStringLiteral("same"));
    RecoveredClip b = clip(QStringLiteral("same"));
    b.size = 99;
    b.assessment = QStringLiteral("intact");
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, clip(QStringLiteral("other")));
}

TEST(RecoveredClip, SizesAndOffsets) {
    RecoveredClip c = clip(QStringLiteral("x"));
    // The unit is chosen before rounding. 1073741823 is one byte short of a gigabyte, so it is
    // divided by 1048576, and the result just under 1024 rounds up to 1024.0 MB.
    const std::vector<std::pair<qint64, QString>> sizes = {{1023, QStringLiteral("1023 B")},
                                                           {1024, QStringLiteral("1.0 KB")},
                                                           {1048576, QStringLiteral("1.0 MB")},
                                                           {1073741823, QStringLiteral("1024.0 MB")},
                                                           {1073741824, QStringLiteral("1.00 GB")}};
    for (const auto& [bytes, text] : sizes) {
        c.size = bytes;
        EXPECT_EQ(c.formattedSize(), text) << bytes;
    }
    c.diskOffset = 0;
    EXPECT_EQ(c.formattedDiskOffset(), QStringLiteral("0.00 GB"));
    c.diskOffset = 512;
    EXPECT_EQ(c.formattedDiskOffset(), QStringLiteral("0.00 GB"));
    c.diskOffset = 5LL * 1073741824 + 536870912;
    EXPECT_EQ(c.formattedDiskOffset(), QStringLiteral("5.50 GB"));
}

TEST(RecoveredClip, SafeFilenameSanitisesOnlyTheOriginalName) {
    RecoveredClip c = clip(QStringLiteral("x"));
    c.originalFilename = QStringLiteral("a:b?.mp4");
    EXPECT_EQ(c.safeFilename(), QStringLiteral("a-b_.mp4"));
    // Angle brackets, the quote, the bar, the star and the control character each become one
    // underscore, whereas the colon above becomes a hyphen. Slashes and backslashes stay, so the
    // result can still hold a path.
    c.originalFilename = QStringLiteral("<a>\"b|c*\x01/d\\e.mp4");
    EXPECT_EQ(c.safeFilename(), QStringLiteral("_a__b_c__/d\\e.mp4"));
    // An empty original name counts the same as none: both fall back to filename, which is
    // returned without any replacement.
    c.originalFilename = QString();
    c.filename = QStringLiteral("keep:me?.mp4");
    EXPECT_EQ(c.safeFilename(), QStringLiteral("keep:me?.mp4"));
    c.originalFilename.reset();
    EXPECT_EQ(c.safeFilename(), QStringLiteral("keep:me?.mp4"));
}

TEST(RecoveredClip, CopyWithChangesOnlyTheNamedFields) {
    RecoveredClip c = clip(QStringLiteral("x"));
    c.thumbnailData = QByteArray("jpeg");
    const auto changed =
        c.copyWith({.resultDisposition = QStringLiteral("recoverable"), .thumbnailFailed = true});
    EXPECT_EQ(changed.resultDisposition, QStringLiteral("recoverable"));
    EXPECT_TRUE(changed.thumbnailFailed);
    EXPECT_EQ(changed.thumbnailData, QByteArray("jpeg"));
    // An empty optional given explicitly clears the field, while leaving the field out, as above,
    // keeps the old value. The two cases must stay distinct.
    const auto cleared = c.copyWith({.thumbnailData = std::optional<QByteArray>()});
    EXPECT_FALSE(cleared.thumbnailData.has_value());
    EXPECT_EQ(clip(QStringLiteral("y")).resultDisposition, QStringLiteral("pending"));
}

class ClipTimeTest : public ::testing::Test {
  protected:
    // Both settings are global and outlive a test. Without the reset, a pinned zone would shift
    // the times in whichever test runs next.
    void TearDown() override {
        wallClockOf = _workstationWallClock;
        date_format::setFormattingLocale(QStringLiteral("en"));
    }
    // Replaces the real zone with a fixed offset in seconds east of UTC. The offset is captured by
    // value because the hook is called after this function has returned.
    static void pinZone(int offsetSeconds) {
        wallClockOf = [offsetSeconds](const QDateTime& utc) { return utc.toOffsetFromUtc(offsetSeconds); };
    }
};

TEST_F(ClipTimeTest, NameTimeWinsAndABadNameMeansNoTime) {
    RecoveredClip c = clip(QStringLiteral("x"));
    c.factTime = QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC);
    c.timestampText = QStringLiteral("2024-05-01_10-30-15");
    ASSERT_TRUE(c.displayTime());
    EXPECT_EQ(c.displayTime()->time(), QTime(10, 30, 15));
    EXPECT_EQ(c.formattedTime(), QStringLiteral("10:30:15"));
    EXPECT_EQ(c.formattedDate(), QStringLiteral("May 1, 2024"));

    // A name time in the wrong shape is not replaced by the core time, although that is still set
    // from above: the clip then has no time at all, and its texts say so.
    c.timestampText = QStringLiteral("2024-05-01 10:30:15");
    EXPECT_FALSE(c.displayTime());
    EXPECT_FALSE(c.sortTime());
    EXPECT_EQ(c.formattedTimestamp(), QStringLiteral("Unknown time"));
    EXPECT_EQ(c.formattedTime(), QStringLiteral("Unknown time"));
    EXPECT_EQ(c.formattedDate(), QStringLiteral("Unknown time"));
}

TEST_F(ClipTimeTest, FactTimeIsShownOnTheWorkstationWallClock) {
    pinZone(2 * 3600);
    RecoveredClip c = clip(QStringLiteral("x"));
    c.factTime = QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC);
    EXPECT_EQ(c.formattedTime(), QStringLiteral("10:00:00"));
    // 8:00 UTC plus two hours is 10:00. A narrow no-break space stands before AM, so a normal
    // space here would not match.
    EXPECT_EQ(c.formattedTimestamp(), QStringLiteral("May 1, 2024 10:00\u202FAM"));
    RecoveredClip none = clip(QStringLiteral("y"));
    EXPECT_FALSE(none.displayTime());
    EXPECT_FALSE(none.sortTime());
}

// sortTime takes the wall-clock reading and labels it as UTC, so a name time, which carries no
// zone, can be compared with a core time. At offset +14 the core time is 20:30 UTC on April 30, at
// -12 it is 22:30 UTC on May 1, but both read 10:30 and sort after 10:00. Comparing raw instants
// would put the first of them before the named clip.
TEST_F(ClipTimeTest, SortTimeOrdersBothSourcesByWhatTheClockShowedInEveryZone) {
    RecoveredClip fromName = clip(QStringLiteral("name"));
    fromName.timestampText = QStringLiteral("2024-05-01_10-00-00");
    for (int hours : {-12, -8, -5, 0, 1, 5, 9, 14}) {
        pinZone(hours * 3600);
        // A core time whose wall-clock reading is 10:30 in this zone: after the named clip's 10:00.
        RecoveredClip fromFacts = clip(QStringLiteral("facts"));
        fromFacts.factTime = QDateTime(QDate(2024, 5, 1), QTime(10, 30), Qt::UTC).addSecs(-hours * 3600);
        ASSERT_TRUE(fromName.sortTime() && fromFacts.sortTime());
        EXPECT_LT(*fromName.sortTime(), *fromFacts.sortTime()) << "UTC offset " << hours;
        EXPECT_EQ(fromFacts.sortTime()->time(), QTime(10, 30)) << "UTC offset " << hours;
        EXPECT_EQ(fromFacts.sortTime()->timeSpec(), Qt::UTC);
    }
}

TEST_F(ClipTimeTest, NameTimeInsideADaylightSavingGapStillParses) {
    RecoveredClip c = clip(QStringLiteral("x"));
    // Central European clocks skip from 2:00 to 3:00 on this night, so 2:30 does not exist there
    // as local time. The reading has to be kept as written, not moved or rejected.
    c.timestampText = QStringLiteral("2024-03-31_02-30-00");
    ASSERT_TRUE(c.sortTime());
    EXPECT_EQ(c.sortTime()->time(), QTime(2, 30));
}

TEST(ClipTimeFromEpochSeconds, OutOfRangeBecomesNoTime) {
    EXPECT_EQ(clipTimeFromEpochSeconds(0), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_TRUE(clipTimeFromEpochSeconds(253402300799LL));
    // The upper limit is inclusive: 253402300799 is accepted and one second more is not. Even the
    // extremes of qint64 have to give no time rather than a wrapped date.
    EXPECT_FALSE(clipTimeFromEpochSeconds(253402300800LL));
    EXPECT_FALSE(clipTimeFromEpochSeconds(std::numeric_limits<qint64>::max()));
    EXPECT_FALSE(clipTimeFromEpochSeconds(std::numeric_limits<qint64>::min()));
    const auto local = clipTimeFromEpochSeconds(86400, Qt::LocalTime);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->toUTC(), QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC));
}

TEST(ClipLists, RecoverableResultsKeepOrder) {
    RecoveredClip a = clip(QStringLiteral("a"));
    a.resultDisposition = QStringLiteral("recoverable");
    RecoveredClip b = clip(QStringLiteral("b"));
    RecoveredClip c = clip(QStringLiteral("c"));
    c.resultDisposition = QStringLiteral("recoverable");
    const auto kept = recoverableResults({a, b, c});
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].id, QStringLiteral("a"));
    EXPECT_EQ(kept[1].id, QStringLiteral("c"));
}

TEST(ClipLists, ReplacingARowLeavesCopiesAndOtherRowsAlone) {
    QList<RecoveredClip> source = {clip(QStringLiteral("a")), clip(QStringLiteral("b")),
                                   clip(QStringLiteral("c"))};
    const ClipList rows(source);
    source[0].assessment = QStringLiteral("changed later");
    ClipList copy = rows;
    EXPECT_TRUE(copy.isSharedWith(rows));
    RecoveredClip b = copy[1];
    b.thumbnailData = QByteArray("jpeg");
    copy.replace(1, b);
    EXPECT_FALSE(copy.isSharedWith(rows));
    EXPECT_FALSE(rows[1].thumbnailData);
    EXPECT_EQ(copy[1].thumbnailData, QByteArray("jpeg"));
    // Replacing row 1 gives the copy its own list, but the equal addresses show that rows 0 and 2
    // are still the same objects in both, so changing one thumbnail does not duplicate the other
    // clips.
    EXPECT_EQ(&copy[0], &rows[0]);
    EXPECT_EQ(&copy[2], &rows[2]);
    EXPECT_NE(rows[0].assessment, QStringLiteral("changed later"))
        << "rows made from a list do not follow it";
    QStringList ids;
    for (const RecoveredClip& c : copy) ids << c.id;
    EXPECT_EQ(ids, QStringList({"a", "b", "c"}));
    const QList<RecoveredClip> back = copy.toList();
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[1].thumbnailData, QByteArray("jpeg"));
    EXPECT_TRUE(ClipList().isEmpty());
}

TEST(ClipLists, WithFreshFactsKeepsOrderThumbnailsAndUnmatchedClips) {
    RecoveredClip withThumb = clip(QStringLiteral("1"));
    withThumb.thumbnailData = QByteArray("old");
    RecoveredClip failed = clip(QStringLiteral("2"));
    failed.thumbnailFailed = true;
    RecoveredClip untouched = clip(QStringLiteral("3"));
    untouched.assessment = QStringLiteral("intact");
    RecoveredClip bare = clip(QStringLiteral("4"));

    RecoveredClip fresh1 = clip(QStringLiteral("1"));
    fresh1.thumbnailData = QByteArray("new");
    fresh1.resultDisposition = QStringLiteral("recoverable");
    RecoveredClip fresh2 = clip(QStringLiteral("2"));
    fresh2.assessment = QStringLiteral("repaired");
    RecoveredClip fresh4early = clip(QStringLiteral("4"));
    fresh4early.assessment = QStringLiteral("early");
    RecoveredClip fresh4 = clip(QStringLiteral("4"));
    fresh4.thumbnailData = QByteArray("four");
    fresh4.assessment = QStringLiteral("late");
    RecoveredClip stranger = clip(QStringLiteral("9"));

    // The old list decides which clips appear and in what order, so the stranger 9 is dropped and
    // clip 3, without a match, stays as it was. Clip 1 takes the fresh disposition but keeps its
    // old thumbnail, and clip 2 keeps its failed mark although the fresh one has none. Clip 4 had
    // no thumbnail and takes the fresh one.
    const auto merged =
        withFreshFacts({withThumb, failed, untouched, bare}, {stranger, fresh4early, fresh2, fresh1, fresh4});
    ASSERT_EQ(merged.size(), 4);
    EXPECT_EQ(merged[0].thumbnailData, QByteArray("old"));
    EXPECT_EQ(merged[0].resultDisposition, QStringLiteral("recoverable"));
    EXPECT_TRUE(merged[1].thumbnailFailed);
    EXPECT_EQ(merged[1].assessment, QStringLiteral("repaired"));
    EXPECT_EQ(merged[2].assessment, QStringLiteral("intact"));
    EXPECT_EQ(merged[3].assessment, QStringLiteral("late")) << "a later fresh twin replaces an earlier one";
    EXPECT_EQ(merged[3].thumbnailData, QByteArray("four"));
}

TEST(ClipEvent, TotalsAndCameraCount) {
    RecoveredClip front = clip(QStringLiteral("f"));
    front.cameraPosition = CameraPosition::front;
    front.size = 1024;
    RecoveredClip rear1 = clip(QStringLiteral("r1"));
    rear1.cameraPosition = CameraPosition::back;
    rear1.size = 1024;
    // Copied from rear1 and given a new id, so two clips share the back camera. A camera is
    // counted once, hence 2 for three clips, while sizes add up over all of them: 3 times 1024 is
    // 3072.
    RecoveredClip rear2 = rear1;
    rear2.id = QStringLiteral("r2");
    ClipEvent event{QStringLiteral("k"), std::nullopt, QString(), {front, rear1, rear2}};
    EXPECT_EQ(event.cameraCount(), 2);
    EXPECT_EQ(event.totalSize(), 3072);
    EXPECT_EQ(event.formattedTotalSize(), QStringLiteral("3.0 KB"));
    EXPECT_EQ(event.formattedTimestamp(), QStringLiteral("Unknown time"));
    EXPECT_EQ((ClipEvent{}).totalSize(), 0);
}

}  // namespace
