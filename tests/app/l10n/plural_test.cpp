#include <gtest/gtest.h>

#include "app_localizations_languages.h"
#include "plural_rules.h"
#include "qt_printers.h"

using l10n::PluralCategory;

namespace {

struct CategoryCase {
    const char* locale;
    qint64 count;
    PluralCategory expected;
};

class PluralCategoryTest : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(PluralCategoryTest, FollowsTheLocaleRule) {
    const auto& c = GetParam();
    EXPECT_EQ(l10n::pluralCategory(QString::fromLatin1(c.locale), c.count), c.expected)
        << c.locale << " " << c.count;
}

INSTANTIATE_TEST_SUITE_P(
    Cldr, PluralCategoryTest,
    ::testing::Values(
        CategoryCase{"en", 1, PluralCategory::one}, CategoryCase{"en", 0, PluralCategory::other},
        CategoryCase{"en", -1, PluralCategory::other}, CategoryCase{"de", 1, PluralCategory::one},
        CategoryCase{"de", 1000000, PluralCategory::other}, CategoryCase{"fr", 0, PluralCategory::one},
        CategoryCase{"fr", 1, PluralCategory::one}, CategoryCase{"fr", 2, PluralCategory::other},
        CategoryCase{"fr", -1, PluralCategory::other}, CategoryCase{"fr", 1000000, PluralCategory::many},
        CategoryCase{"fr", 3000000, PluralCategory::many}, CategoryCase{"fr", 1000001, PluralCategory::other},
        CategoryCase{"zh", 1, PluralCategory::other}, CategoryCase{"zh_TW", 1, PluralCategory::other},
        CategoryCase{"zh_TW", 0, PluralCategory::other}));

// One count in every locale, through both kinds of one form: createImageDurationMinutes spells "1 minute",
// clipsGridEventSummary inserts the count into its one forms.
struct PluralRow {
    qint64 count;
    const char* spelled[5];   // en, de, fr, zh, zh_TW
    const char* inserted[5];  // the summary with clipCount and cameraCount both set to count
};

const char* const kLocales[5] = {"en", "de", "fr", "zh", "zh_TW"};

const PluralRow kRows[] = {
    {0,
     {"0 minutes", "0 Minuten", "0 minutes", "0 分钟", "0 分鐘"},
     {"0 clips · 0 cameras · 9 MB", "0 Clips · 0 Kameras · 9 MB", "0 clip · 0 caméra · 9 MB",
      "0 个片段 · 0 个摄像头 · 9 MB", "0 個短片 · 0 個攝影機 · 9 MB"}},
    {1,
     {"1 minute", "1 Minute", "1 minute", "1 分钟", "1 分鐘"},
     {"1 clip · 1 camera · 9 MB", "1 Clip · 1 Kamera · 9 MB", "1 clip · 1 caméra · 9 MB",
      "1 个片段 · 1 个摄像头 · 9 MB", "1 個短片 · 1 個攝影機 · 9 MB"}},
    {2,
     {"2 minutes", "2 Minuten", "2 minutes", "2 分钟", "2 分鐘"},
     {"2 clips · 2 cameras · 9 MB", "2 Clips · 2 Kameras · 9 MB", "2 clips · 2 caméras · 9 MB",
      "2 个片段 · 2 个摄像头 · 9 MB", "2 個短片 · 2 個攝影機 · 9 MB"}},
    {1234,
     {"1234 minutes", "1234 Minuten", "1234 minutes", "1234 分钟", "1234 分鐘"},
     {"1234 clips · 1234 cameras · 9 MB", "1234 Clips · 1234 Kameras · 9 MB",
      "1234 clips · 1234 caméras · 9 MB", "1234 个片段 · 1234 个摄像头 · 9 MB",
      "1234 個短片 · 1234 個攝影機 · 9 MB"}},
    {1000000,
     {"1000000 minutes", "1000000 Minuten", "1000000 minutes", "1000000 分钟", "1000000 分鐘"},
     {"1000000 clips · 1000000 cameras · 9 MB", "1000000 Clips · 1000000 Kameras · 9 MB",
      "1000000 clips · 1000000 caméras · 9 MB", "1000000 个片段 · 1000000 个摄像头 · 9 MB",
      "1000000 個短片 · 1000000 個攝影機 · 9 MB"}},
    {-1,
     {"-1 minutes", "-1 Minuten", "-1 minutes", "-1 分钟", "-1 分鐘"},
     {"-1 clips · -1 cameras · 9 MB", "-1 Clips · -1 Kameras · 9 MB", "-1 clips · -1 caméras · 9 MB",
      "-1 个片段 · -1 个摄像头 · 9 MB", "-1 個短片 · -1 個攝影機 · 9 MB"}},
};

std::unique_ptr<AppLocalizations> catalogueFor(int index) {
    return lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(kLocales[index])));
}

TEST(PluralForms, SpelledAndInsertedOneFormsInEveryLocale) {
    for (int i = 0; i < 5; ++i) {
        const auto catalogue = catalogueFor(i);
        ASSERT_EQ(catalogue->localeName(), QString::fromLatin1(kLocales[i]));
        for (const PluralRow& row : kRows) {
            SCOPED_TRACE(std::string(kLocales[i]) + " " + std::to_string(row.count));
            EXPECT_EQ(catalogue->createImageDurationMinutes(row.count), QString::fromUtf8(row.spelled[i]));
            EXPECT_EQ(catalogue->clipsGridEventSummary(row.count, row.count, QStringLiteral("9 MB")),
                      QString::fromUtf8(row.inserted[i]));
        }
    }
}

// Each part of a joined plural text follows its own count.
TEST(PluralForms, PartsOfOneTextChooseIndependently) {
    const AppLocalizationsEn en;
    EXPECT_EQ(en.clipsGridEventSummary(1, 4, QStringLiteral("2.0 GB")),
              QStringLiteral("1 clip · 4 cameras · 2.0 GB"));
    EXPECT_EQ(en.clipsGridEventSummary(3, 1, QStringLiteral("2.0 GB")),
              QStringLiteral("3 clips · 1 camera · 2.0 GB"));
    const AppLocalizationsFr fr;
    EXPECT_EQ(fr.clipsGridEventSummary(0, 2, QStringLiteral("0 B")),
              QString::fromUtf8("0 clip · 2 caméras · 0 B"));
}

// A spelled one form that also carries other values: only the count is spelled.
TEST(PluralForms, SpelledOneFormKeepsTheOtherValues) {
    const AppLocalizationsDe de;
    EXPECT_EQ(de.batchDecryptSummary(1, 12),
              QString::fromUtf8("1 von 12 verschlüsselten Clips entschlüsselt."));
    EXPECT_EQ(de.batchDecryptSummary(0, 12),
              QString::fromUtf8("0 von 12 verschlüsselten Clips entschlüsselt."));
    const AppLocalizationsFr fr;
    EXPECT_EQ(fr.mountedDecryptFound(0), QString::fromUtf8("0 clips chiffrés trouvés sur la clé USB"));
    EXPECT_EQ(fr.mountedDecryptFound(1), QString::fromUtf8("1 clip chiffré trouvé sur la clé USB"));
}

}  // namespace
