/*
 * Checks how a language choice becomes a tag, how system locale names map onto the supported
 * languages, and how the choice is kept in a file between runs. The LanguageTags tests call the
 * conversion functions directly. The notifier tests write and read the real settings file under
 * Qt's test mode, with a new container playing the part of a new start. A stored tag arrives only
 * after the event loop has run, so they drain events before they check the result.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "providers/locale_provider.h"
#include "qt_printers.h"
#include "task_runner.h"

using testing_support::drainEvents;
using testing_support::runToEnd;

namespace {

// Turns a refused tag into a word of its own, so one table can hold accepted and refused cases
// alike.
QString tagOf(const std::optional<QLocale>& locale) {
    return locale ? _localeTag(*locale) : QStringLiteral("none");
}

TEST(LanguageTags, FromTagAcceptsExactlyTheFiveTags) {
    // Only the separator is flexible: zh-TW is read as zh_TW. Letter case counts, so ZH_TW is
    // refused, and nothing is shortened, so de_AT does not become de.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("en"), QStringLiteral("en")},
        {QStringLiteral("de"), QStringLiteral("de")},
        {QStringLiteral("fr"), QStringLiteral("fr")},
        {QStringLiteral("zh"), QStringLiteral("zh")},
        {QStringLiteral("zh_TW"), QStringLiteral("zh_TW")},
        {QStringLiteral("zh-TW"), QStringLiteral("zh_TW")},
        {QStringLiteral("ZH_TW"), QStringLiteral("none")},
        {QStringLiteral("pt"), QStringLiteral("none")},
        {QString(), QStringLiteral("none")},
        {QStringLiteral("de_AT"), QStringLiteral("none")},
        {QStringLiteral("zh_Hant"), QStringLiteral("none")}};
    for (const auto& [tag, expected] : cases)
        EXPECT_EQ(tagOf(_localeFromTag(tag)), expected) << tag.toStdString();
}

TEST(LanguageTags, TagDropsCountryAndScriptExceptForTaiwan) {
    EXPECT_EQ(_localeTag(QLocale(QLocale::German, QLocale::Austria)), QStringLiteral("de"));
    EXPECT_EQ(_localeTag(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan)),
              QStringLiteral("zh_TW"));
    // The country decides and not the script: Hong Kong gives plain zh although its script is
    // Traditional, and zh is read back with the Simplified script.
    EXPECT_EQ(_localeTag(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::HongKong)),
              QStringLiteral("zh"));
    EXPECT_EQ(_localeTag(QLocale(QLocale::French, QLocale::Canada)), QStringLiteral("fr"));
    EXPECT_EQ(_localeFromTag(QStringLiteral("zh_TW"))->script(), QLocale::TraditionalHanScript);
    EXPECT_EQ(_localeFromTag(QStringLiteral("zh"))->script(), QLocale::SimplifiedHanScript);
}

TEST(LanguageTags, SystemLocaleMapsOntoASupportedOne) {
    // System names are matched more loosely than stored tags: case and an encoding suffix do not
    // matter, and extra parts are dropped. A Hant script leads to zh_TW even with HK, while zh-HK
    // without a script gives zh. Anything unsupported ends at English.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("zh-Hant-HK"), QStringLiteral("zh_TW")},
        {QStringLiteral("zh-HK"), QStringLiteral("zh")},
        {QStringLiteral("zh-tw"), QStringLiteral("zh_TW")},
        {QStringLiteral("zh_TW.UTF-8"), QStringLiteral("zh_TW")},
        {QStringLiteral("zh-Hans-CN"), QStringLiteral("zh")},
        {QStringLiteral("zh-hant"), QStringLiteral("zh_TW")},
        {QStringLiteral("pt-BR"), QStringLiteral("en")},
        {QStringLiteral("de-AT"), QStringLiteral("de")},
        {QStringLiteral("fr_CA.UTF-8"), QStringLiteral("fr")},
        {QStringLiteral("C"), QStringLiteral("en")},
        {QString(), QStringLiteral("en")}};
    for (const auto& [system, expected] : cases) {
        EXPECT_EQ(_localeTag(localeForSystem(system)), expected) << system.toStdString();
    }
    EXPECT_EQ(_localeTag(resolveLocale(QLocale(QLocale::French))), QStringLiteral("fr"))
        << "a stored choice wins";
    EXPECT_EQ(supportedLocales().size(), 5);
    EXPECT_EQ(_localeTag(supportedLocales().first()), QStringLiteral("de"));
    EXPECT_EQ(_localeTag(supportedLocales().last()), QStringLiteral("zh_TW"));
}

class LocaleNotifierTest : public ::testing::Test {
  protected:
    // Test mode sends QStandardPaths to separate test locations, so it has to be on before the
    // path is first asked for. The removal clears what an aborted run may have left.
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(LocaleNotifier::_file()).absolutePath());
        QFile::remove(LocaleNotifier::_file());
    }
    void TearDown() override { QFile::remove(LocaleNotifier::_file()); }

    // ASSERT_TRUE here leaves only this helper, not the calling test. The file is closed when the
    // function ends, so the content is on disk before a container reads it.
    static void writeFile(const QByteArray& content) {
        QFile file(LocaleNotifier::_file());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The marker keeps an absent file apart from an empty one.
    static QByteArray fileContent() {
        QFile file(LocaleNotifier::_file());
        if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
        return file.readAll();
    }
};

TEST_F(LocaleNotifierTest, StoredTagIsReadAfterTheFirstFrame) {
    // The hyphen and the line end are both tolerated when the file is read.
    writeFile("zh-TW\n");
    state::ProviderContainer container;
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("none"))
        << "the first frame uses the system language";
    drainEvents();
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("zh_TW"));
}

TEST_F(LocaleNotifierTest, UnsupportedOrEmptyFilesLeaveTheSystemLanguage) {
    for (const QByteArray& content :
         {QByteArray("ZH_TW"), QByteArray("pt"), QByteArray(""), QByteArray("  \n")}) {
        writeFile(content);
        state::ProviderContainer container;
        // The value is dropped; this read is there to bring the provider to life, so that the
        // drain has a load to finish.
        container.read(localeProvider);
        drainEvents();
        EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("none")) << content.toStdString();
    }
}

TEST_F(LocaleNotifierTest, ChoosingWritesTheTagAndSystemDefaultDeletesTheFile) {
    state::ProviderContainer container;
    auto& notifier = state::notifierOf(container, localeProvider);
    runToEnd(notifier.setLocale(QLocale(QLocale::German, QLocale::Austria)));
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("de"));
    EXPECT_EQ(fileContent(), QByteArray("de")) << "one tag, no line end";
    runToEnd(notifier.setLocale(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan)));
    EXPECT_EQ(fileContent(), QByteArray("zh_TW"));
    // No locale means following the system, which is stored as the absence of the file and not as
    // an empty one.
    runToEnd(notifier.setLocale(std::nullopt));
    EXPECT_FALSE(QFile::exists(LocaleNotifier::_file()));
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("none"));

    // Shares nothing with the first container, so only the file could carry a choice over.
    state::ProviderContainer nextRun;
    nextRun.read(localeProvider);
    drainEvents();
    EXPECT_EQ(tagOf(nextRun.read(localeProvider)), QStringLiteral("none"))
        << "the next start follows the system";
}

TEST_F(LocaleNotifierTest, AChoiceMadeBeforeTheStoredTagIsReadIsNotUndone) {
    writeFile("fr");
    state::ProviderContainer container;
    auto& notifier = state::notifierOf(container, localeProvider);
    runToEnd(notifier.setLocale(QLocale(QLocale::German)));
    // Gives a pending load of the stored fr its chance to arrive; the value must still be de
    // afterwards.
    drainEvents();
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("de"));
}

TEST_F(LocaleNotifierTest, AFailedWriteKeepsTheChoiceForThisRun) {
    // A folder where the file should be makes every write fail.
    QDir().mkpath(LocaleNotifier::_file());
    state::ProviderContainer container;
    runToEnd(state::notifierOf(container, localeProvider).setLocale(QLocale(QLocale::French)));
    EXPECT_EQ(tagOf(container.read(localeProvider)), QStringLiteral("fr"));
    // QFile::remove in TearDown cannot delete a folder, so it has to go here or it would block the
    // file for later tests. The check above is an EXPECT, so this line is reached even when it
    // fails.
    QDir(LocaleNotifier::_file()).removeRecursively();
}

}  // namespace
