#include <gtest/gtest.h>

#include "app_localizations.h"
#include "qt_printers.h"

namespace {

struct LookupCase {
    const char* tag;
    const char* localeName;  // nullptr: unsupported
    const char* commonOk;    // the catalogue's text, telling Simplified from Traditional
};

class LocaleLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LocaleLookupTest, PicksTheCatalogueByLanguageAndTaiwan) {
    const LookupCase& c = GetParam();
    const AppLocale locale = AppLocale::fromTag(QString::fromLatin1(c.tag));
    EXPECT_EQ(AppLocalizations::isSupported(locale), c.localeName != nullptr);
    if (c.localeName == nullptr) {
        try {
            lookupAppLocalizations(locale);
            FAIL() << "no error for " << c.tag;
        } catch (const UnsupportedLocaleError& error) {
            const std::string expected =
                std::string("AppLocalizations.delegate failed to load unsupported locale \"") + c.commonOk +
                "\". ";
            EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
            EXPECT_GT(std::string(error.what()).size(), expected.size() + 20) << "second sentence";
        }
        return;
    }
    const auto catalogue = lookupAppLocalizations(locale);
    EXPECT_EQ(catalogue->localeName(), QString::fromLatin1(c.localeName));
    EXPECT_EQ(catalogue->commonOk(), QString::fromUtf8(c.commonOk));
}

// For unsupported tags, commonOk holds the locale's text form as the error quotes it.
INSTANTIATE_TEST_SUITE_P(
    Tags, LocaleLookupTest,
    ::testing::Values(LookupCase{"zh_TW", "zh_TW", "確定"}, LookupCase{"zh-Hant-TW", "zh_TW", "確定"},
                      LookupCase{"zh", "zh", "确定"}, LookupCase{"zh_CN", "zh", "确定"},
                      LookupCase{"zh_HK", "zh", "确定"}, LookupCase{"zh_Hant", "zh", "确定"},
                      LookupCase{"en_US", "en", "OK"}, LookupCase{"en_GB", "en", "OK"},
                      LookupCase{"de_AT", "de", "OK"}, LookupCase{"de_CH", "de", "OK"},
                      LookupCase{"fr_CA", "fr", "OK"}, LookupCase{"fr", "fr", "OK"},
                      LookupCase{"es", nullptr, "es"}, LookupCase{"ja", nullptr, "ja"},
                      LookupCase{"ja_JP", nullptr, "ja_JP"}, LookupCase{"iw", nullptr, "he"},
                      LookupCase{"in_BU", nullptr, "id_MM"}, LookupCase{"ZH_TW", nullptr, "ZH_TW"}));

TEST(AppLocale, ReadsSubtagsAsGiven) {
    const AppLocale hant = AppLocale::fromTag(QStringLiteral("zh_Hant"));
    EXPECT_EQ(hant.languageCode(), QStringLiteral("zh"));
    EXPECT_EQ(hant.scriptCode(), QStringLiteral("Hant"));
    EXPECT_TRUE(hant.countryCode().isEmpty());
    EXPECT_EQ(AppLocale::fromTag(QStringLiteral("zh-Hant-TW")).toString(), QStringLiteral("zh_Hant_TW"));
    EXPECT_EQ(AppLocale::fromTag(QStringLiteral("es_419")).countryCode(), QStringLiteral("419"));
    EXPECT_EQ(AppLocale(QStringLiteral("mo"), {}, QStringLiteral("DD")).toString(), QStringLiteral("ro_DE"));
}

TEST(AppLocale, SupportedLocalesInOrder) {
    QStringList names;
    for (const AppLocale& locale : AppLocalizations::supportedLocales()) names << locale.toString();
    EXPECT_EQ(names, QStringList({"de", "en", "fr", "zh", "zh_TW"}));
}

TEST(CurrentLocale, OfFollowsTheCurrentLocaleAndEarlierCataloguesStay) {
    AppLocalizations::setCurrentLocale(QStringLiteral("fr_CA"));
    const AppLocalizations& french = AppLocalizations::of();
    EXPECT_EQ(french.localeName(), QStringLiteral("fr"));
    EXPECT_EQ(french.commonCancel(), QStringLiteral("Annuler"));

    AppLocalizations::setCurrentLocale(AppLocale(QStringLiteral("zh"), {}, QStringLiteral("TW")));
    EXPECT_EQ(AppLocalizations::of().localeName(), QStringLiteral("zh_TW"));
    EXPECT_EQ(AppLocalizations::of().commonOk(), QString::fromUtf8("確定"));
    EXPECT_EQ(french.commonCancel(), QStringLiteral("Annuler"));

    EXPECT_THROW(AppLocalizations::setCurrentLocale(QStringLiteral("es")), UnsupportedLocaleError);
    EXPECT_EQ(AppLocalizations::of().localeName(), QStringLiteral("zh_TW"));
}

// Two catalogues of different languages exist side by side and each keeps its own texts.
TEST(CurrentLocale, CataloguesAreIndependent) {
    const auto german = lookupAppLocalizations(AppLocale(QStringLiteral("de")));
    const auto english = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    EXPECT_EQ(german->commonCancel(), QStringLiteral("Abbrechen"));
    EXPECT_EQ(english->commonCancel(), QStringLiteral("Cancel"));
    EXPECT_EQ(german->processingPhaseLabel(2, 4), QStringLiteral("Phase 2 von 4"));
}

// Values go in as given: a value that looks like a placeholder or an arg marker stays as it is.
TEST(Values, InsertedByConcatenation) {
    const auto english = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    EXPECT_EQ(english->clipsGridSaveError(QStringLiteral("a%2.mp4"), QStringLiteral("{error} %1")),
              QStringLiteral("Error saving a%2.mp4: {error} %1"));
    EXPECT_EQ(english->processingKeysCounts(1234, -5, 0, 1000000),
              QStringLiteral("Received: 1234 · Saved: -5 · Unavailable: 0 · Total: 1000000"));
    const auto chinese = lookupAppLocalizations(AppLocale(QStringLiteral("zh")));
    EXPECT_EQ(chinese->homeScanCompleteMessage(1234, 56),
              QString::fromUtf8("扫描完成！用时 56 秒，找到 1234 个片段。"));
}

}  // namespace
