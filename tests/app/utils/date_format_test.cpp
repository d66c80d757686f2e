/*
 * Checks locale-dependent date and time text: fixed patterns, the combined date and time form, and
 * the lookup from a skeleton to a pattern. The formatting locale is state shared across the
 * process, set by one function and used by later formatting calls, so the parameterized test sets
 * it before formatting and both fixtures put English back afterwards. Texts are compared exactly,
 * down to the kind of blank between time and day period.
 */
#include "utils/date_format.h"

#include <gtest/gtest.h>

#include "qt_printers.h"

namespace {

class DateFormatTest : public ::testing::Test {
  protected:
    // Runs after a failed test too, so a locale left behind cannot change what the next test
    // expects.
    void TearDown() override { date_format::setFormattingLocale(QStringLiteral("en")); }
    const QDateTime afternoon{QDate(2024, 3, 9), QTime(14, 5, 7), Qt::LocalTime};
};

struct LocaleCase {
    const char* tag;
    const char* dateTime;
    const char* shortDate;
};

class FiveLocalesTest : public ::testing::TestWithParam<LocaleCase> {
  protected:
    void TearDown() override { date_format::setFormattingLocale(QStringLiteral("en")); }
};

TEST_P(FiveLocalesTest, AbbreviatedDateWithHourAndMinute) {
    date_format::setFormattingLocale(QString::fromLatin1(GetParam().tag));
    const QDateTime afternoon(QDate(2024, 3, 9), QTime(14, 5, 7), Qt::LocalTime);
    EXPECT_EQ(date_format::formatDateAndTime(afternoon), QString::fromUtf8(GetParam().dateTime));
    // A literal pattern keeps its own field order in these locales and only the month name is
    // translated: German gives "März 9, 2024" here but "9. März 2024" in the call above.
    EXPECT_EQ(date_format::formatPattern(afternoon, QStringLiteral("MMM d, yyyy")),
              QString::fromUtf8(GetParam().shortDate));
    EXPECT_EQ(date_format::formatPattern(afternoon, QStringLiteral("HH:mm:ss")), QStringLiteral("14:05:07"));
}

// CLDR's own texts for the five locales (ICU 72), blank characters included.
INSTANTIATE_TEST_SUITE_P(Cldr, FiveLocalesTest,
                         ::testing::Values(LocaleCase{"en", "Mar 9, 2024 2:05\u202FPM", "Mar 9, 2024"},
                                           LocaleCase{"de", "9. März 2024 14:05", "März 9, 2024"},
                                           LocaleCase{"fr", "9 mars 2024 14:05", "mars 9, 2024"},
                                           LocaleCase{"zh", "2024年3月9日 14:05", "3月 9, 2024"},
                                           LocaleCase{"zh_TW", "2024年3月9日 下午2:05", "3月 9, 2024"}));

TEST_F(DateFormatTest, PatternsOfTheSkeletonsPerLocale) {
    EXPECT_EQ(date_format::patternForSkeleton(QStringLiteral("yMMMd"), QStringLiteral("en")),
              QStringLiteral("MMM d, y"));
    EXPECT_EQ(date_format::patternForSkeleton(QStringLiteral("yMMMd"), QStringLiteral("de")),
              QStringLiteral("d. MMM y"));
    // The j in a skeleton asks for the locale's preferred hour cycle, so jm becomes 24-hour HH:mm
    // in German but a day period with h in zh_TW.
    EXPECT_EQ(date_format::patternForSkeleton(QStringLiteral("jm"), QStringLiteral("de")),
              QStringLiteral("HH:mm"));
    EXPECT_EQ(date_format::patternForSkeleton(QStringLiteral("jm"), QStringLiteral("zh_TW")),
              QStringLiteral("ah:mm"));
}

TEST_F(DateFormatTest, TheWallClockFieldsAreShownWhateverTheZone) {
    const QDateTime utcReading(QDate(2024, 3, 9), QTime(14, 5, 7), Qt::UTC);
    // Converting this reading to UTC would show 22:05:07, so the expected 14:05:07 proves that the
    // offset is not applied.
    const QDateTime offsetReading(QDate(2024, 3, 9), QTime(14, 5, 7), Qt::OffsetFromUTC, -8 * 3600);
    EXPECT_EQ(date_format::formatPattern(utcReading, QStringLiteral("HH:mm:ss")), QStringLiteral("14:05:07"));
    EXPECT_EQ(date_format::formatPattern(offsetReading, QStringLiteral("HH:mm:ss")),
              QStringLiteral("14:05:07"));
    EXPECT_EQ(date_format::formatPattern(afternoon, QStringLiteral("HH:mm:ss")), QStringLiteral("14:05:07"));
}

TEST_F(DateFormatTest, InvalidTimeGivesEmptyTextAndEmptyTagMeansEnglish) {
    EXPECT_TRUE(date_format::formatPattern(QDateTime(), QStringLiteral("HH:mm")).isEmpty());
    date_format::setFormattingLocale(QString());
    EXPECT_EQ(date_format::formattingLocale(), QStringLiteral("en"));
}

}  // namespace
