/*
 * Pins down how byte counts and decimals become text, and how such text is then adapted to a
 * locale. Parameter tables pair a byte count with its exact expected string; one fixture runs the
 * general size format, the other a variant that gives gigabytes two decimals. The last test passes
 * finished English-style strings to the localizer, which rewrites the numbers and units inside
 * them.
 */
#include "utils/format.h"

#include <gtest/gtest.h>

#include "qt_printers.h"

namespace {

struct BytesCase {
    qint64 bytes;
    const char* expected;
};

class FormatBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytesTest, MatchesTheDriveListForm) {
    EXPECT_EQ(formatBytes(GetParam().bytes), QString::fromUtf8(GetParam().expected)) << GetParam().bytes;
}

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = kKiB * 1024;
constexpr qint64 kGiB = kMiB * 1024;
constexpr qint64 kTiB = kGiB * 1024;

// Unit and number of decimals are both chosen before rounding. 102348 bytes are 99.949 KB and give
// 99.9, 102349 are 99.9502 KB and give 100.0, while exactly 100 KB drops the decimal. One byte
// below a megabyte therefore reads 1024 KB. Counts under 1024, negative ones included, stay in
// plain bytes, and TB is the largest unit, so the maximum qint64 gives 8388608 TB.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FormatBytesTest,
    ::testing::Values(BytesCase{0, "0 B"}, BytesCase{512, "512 B"}, BytesCase{1023, "1023 B"},
                      BytesCase{-1, "-1 B"}, BytesCase{-3, "-3 B"},
                      BytesCase{std::numeric_limits<qint64>::min(), "-9223372036854775808 B"},
                      BytesCase{1024, "1.0 KB"}, BytesCase{1280, "1.3 KB"},
                      BytesCase{kKiB * 100 - 52, "99.9 KB"}, BytesCase{kKiB * 100 - 51, "100.0 KB"},
                      BytesCase{kKiB * 100, "100 KB"}, BytesCase{kMiB - 1, "1024 KB"},
                      BytesCase{kMiB, "1.0 MB"}, BytesCase{kGiB, "1.0 GB"}, BytesCase{kTiB, "1.0 TB"},
                      BytesCase{kTiB * 1024, "1024 TB"},
                      BytesCase{std::numeric_limits<qint64>::max(), "8388608 TB"},
                      BytesCase{kGiB * 64, "64.0 GB"}, BytesCase{kGiB * 256, "256 GB"}));

TEST(FixedDecimals, TiesRoundAwayFromZeroAndNoNegativeZero) {
    // 1.25 and 0.125 are exact in binary, so these are true ties; rounding half to even would give
    // 1.2 and 0.12.
    EXPECT_EQ(format_detail::fixedDecimals(1.25, 1), QStringLiteral("1.3"));
    EXPECT_EQ(format_detail::fixedDecimals(0.125, 2), QStringLiteral("0.13"));
    EXPECT_EQ(format_detail::fixedDecimals(-0.001, 2), QStringLiteral("0.00"));
    EXPECT_EQ(format_detail::fixedDecimals(1234567.0, 0), QStringLiteral("1234567"));
}

class SizeWithGigabytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(SizeWithGigabytesTest, ClipAndProjectSizes) {
    EXPECT_EQ(format_detail::formatSizeWithGigabytes(GetParam().bytes),
              QString::fromUtf8(GetParam().expected));
}

// Unlike formatBytes, this form keeps its decimal above 100 units: one byte short of a gigabyte
// reads 1024.0 MB, again without moving up a unit.
INSTANTIATE_TEST_SUITE_P(EdgeCases, SizeWithGigabytesTest,
                         ::testing::Values(BytesCase{1023, "1023 B"}, BytesCase{1024, "1.0 KB"},
                                           BytesCase{kMiB, "1.0 MB"}, BytesCase{kGiB - 1, "1024.0 MB"},
                                           BytesCase{kGiB, "1.00 GB"}, BytesCase{kGiB * 3 / 2, "1.50 GB"}));

}  // namespace

// Sizes, offsets and lengths shown in German and French take the decimal comma, French its units.
TEST(LocalizedNumbers, FollowTheLocale) {
    // Takes the place of the plain space before a French unit, so a line break cannot separate the
    // number from it.
    const QString nbsp(QChar(0x00A0));
    const struct {
        const char* locale;
        const char* text;
        QString expected;
    } cases[] = {
        {"en", "28.6 MB", QStringLiteral("28.6 MB")},
        {"zh", "28.6 MB", QStringLiteral("28.6 MB")},
        {"de", "28.6 MB", QStringLiteral("28,6 MB")},
        {"de", "@ 1.25 GB", QStringLiteral("@ 1,25 GB")},
        {"de", "120 of 300 frames · 4.004 s", QStringLiteral("120 of 300 frames · 4,004 s")},
        {"fr", "28.6 MB", QStringLiteral("28,6") + nbsp + QStringLiteral("Mo")},
        {"fr", "512 B", QStringLiteral("512") + nbsp + QStringLiteral("o")},
        {"fr", "3 clips · 1 caméra · 1.00 GB · 2.0 KB",
         QStringLiteral("3 clips · 1 caméra · 1,00") + nbsp + QStringLiteral("Go · 2,0") + nbsp +
             QStringLiteral("Ko")},
        {"fr", "KB sans nombre", QStringLiteral("KB sans nombre")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localizedNumbers(QString::fromUtf8(c.text), QString::fromLatin1(c.locale)), c.expected)
            << c.locale << " " << c.text;
}
