#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "licenses/application_notices.h"
#include "licenses/core_library_notices.h"
#include "loopback_feed.h"
#include "providers/clock_provider.h"
#include "providers/locale_provider.h"
#include "providers/telemetry_providers.h"
#include "providers/update_check_provider.h"
#include "qt_printers.h"
#include "quintrel_usage_events.h"
#include "screens/shell/main_window.h"
#include "screens/shell/quintrel_app.h"
#include "services/application/legacy_app_cleanup_service.h"
#include "services/diagnostics/diagnostic_log.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "theme/app_theme.h"
#include "widgets/about/about_dialog.h"
#include "widgets/about/legacy_app_cleanup_dialog.h"
#include "widgets/about/settings_views.h"
#include "widgets/about/update_dialog.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/common/external_links.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/switch_button.h"

static void initAssets() { Q_INIT_RESOURCE(assets); }

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::finish;
using testing_support::runToEnd;
using testing_support::spinUntil;

namespace {

// A home whose name would stand out in any file, and the real core with its data below it.
class RealCore : public ::testing::Environment {
  public:
    void SetUp() override {
        initAssets();
        home = root.filePath(QStringLiteral("home-of-tester-alice"));
        QDir().mkpath(home);
        qputenv("HOME", home.toUtf8());
        qputenv("QUINTREL_CORE_DATA_DIR", (home + QStringLiteral("/core-data")).toUtf8());
        qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        runToEnd(NativeBridge::instance().initialize());
        LicenseRegistry::reset();
        LicenseRegistry::addLicense(applicationNotices);
        LicenseRegistry::addLicense(coreLibraryNotices);
    }
    QTemporaryDir root;
    QString home;
};
RealCore* const realCore = static_cast<RealCore*>(::testing::AddGlobalTestEnvironment(new RealCore));

// The core refuses to store any setting while its settings file is a folder.
class SettingsRefused {
  public:
    SettingsRefused() : _file(QString::fromLocal8Bit(qgetenv("QUINTREL_CORE_DATA_DIR")) + "/settings.json") {
        QFile::rename(_file, _file + ".kept");
        QDir().mkpath(_file + "/blocked");
    }
    ~SettingsRefused() {
        QDir(_file).removeRecursively();
        QFile::rename(_file + ".kept", _file);
    }

  private:
    QString _file;
};

class NoFeed : public VersionFeed {
  public:
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override { co_return std::nullopt; }
};

template <typename T>
T* find(QWidget* in, const char* name) {
    return in->findChild<T*>(QString::fromLatin1(name));
}

OverlayDialog* overlay(QWidget* window, const char* name) {
    for (auto* dialog : OverlayDialog::openOverlays(window))
        if (dialog->objectName() == QLatin1String(name)) return dialog;
    return nullptr;
}

bool coreFlag(QCoro::Task<bool> task) { return finish(std::move(task)); }

class AboutViewsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        QFile::remove(LocaleNotifier::_file());
        opened = std::make_shared<QList<QUrl>>();
        auto seen = opened;
        external_links::urlOpener() = [seen](const QUrl& address) {
            seen->append(address);
            return true;
        };
        scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            clockProvider.overrideWithValue(std::shared_ptr<async::Clock>(clock)),
            updateCheckProvider.overrideWith(
                [] { return std::make_shared<UpdateCheckNotifier>(std::make_shared<NoFeed>()); }),
            exportPathPickerProvider.overrideWithValue(
                ExportPathPicker([this](QString title) -> QCoro::Task<std::optional<QString>> {
                    pickerTitles.append(title);
                    const std::optional<QString> answer = pickedPath;
                    co_return answer;
                })),
        });
        app = std::make_unique<QuintrelApp>();
        app->window()->resize(1280, 800);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        drainEvents();
        runningAtStart = async::detachedRunning();
    }
    void TearDown() override {
        // A switch's or a card's change may still be on its way to the core: it ends here, not in the
        // next test after this scope is gone.
        spinUntil([this] { return async::detachedRunning() <= runningAtStart; });
        app.reset();
        // The shell's update check, started after the first frame, sleeps on the virtual clock: it
        // wakes here, finds the shell gone and ends.
        testing_support::settleDetachedWork(clock.get());
        scope.reset();
        QFile::remove(LocaleNotifier::_file());
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    }

    QWidget* window() { return app->window(); }
    OverlayDialog* openAbout() {
        auto* link = find<QPushButton>(window(), "sidebarVersion");
        EXPECT_NE(link, nullptr);
        QTest::mouseClick(link, Qt::LeftButton);
        drainEvents();
        return overlay(window(), "aboutDialog");
    }
    QString snack() { return SnackBarHost::of(window())->currentMessage(); }

    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<QuintrelApp> app;
    int runningAtStart = 0;
    std::shared_ptr<QList<QUrl>> opened;
    QStringList pickerTitles;
    std::optional<QString> pickedPath;
};

// Light and dark, English and German, at 1280x800: every dialog of this area, for a person to look at.
TEST_F(AboutViewsTest, Screenshots) {
    const QString folder = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/about");
    QDir().mkpath(folder);
    const VersionInfo newer{
        QStringLiteral("2.44.0"), QStringLiteral("https://velmora.app/download"), std::nullopt,
        QStringLiteral("Faster scans of large drives.\nFixes the export of Sentry events.")};
    auto save = [&](const QString& name) {
        drainEvents();
        EXPECT_TRUE(window()->grab().save(folder + "/" + name + ".png")) << name.toStdString();
    };
    for (const char* language : {"en", "de"}) {
        finish(state::notifierOf(state::ProviderScope::root(), localeProvider)
                   .setLocale(QLocale(QString::fromLatin1(language))));
        drainEvents();
        for (Brightness brightness : {Brightness::light, Brightness::dark}) {
            app->applyBrightness(brightness, false);
            const QString suffix = QStringLiteral("_%1_%2").arg(
                QString::fromLatin1(language), brightness == Brightness::dark ? "dark" : "light");
            save("home_consent" + suffix);
            OverlayDialog* about = openAbout();
            ASSERT_NE(about, nullptr);
            ASSERT_TRUE(
                spinUntil([&] { return find<SwitchButton>(about, "diagnosticLoggingSwitch")->isEnabled(); }));
            save("about_top" + suffix);
            auto* scroll = find<QScrollArea>(about, "aboutScroll");
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
            save("about_middle" + suffix);
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            save("about_bottom" + suffix);
            QTest::mouseClick(find<QPushButton>(about, "aboutViewAllLicenses"), Qt::LeftButton);
            save("licenses" + suffix);
            overlay(window(), "licensesPage")->done(OverlayDialog::accepted);
            about->done(OverlayDialog::accepted);
            OverlayDialog* update = UpdateDialog::show(window(), newer);
            save("update" + suffix);
            update->done(OverlayDialog::accepted);
            auto cleanup =
                LegacyAppCleanupDialog::show(window(), QStringLiteral("/Applications/Quintrel.app"));
            save("legacy_cleanup" + suffix);
            overlay(window(), "legacyAppCleanupDialog")->done(OverlayDialog::rejected);
            drainEvents();
        }
    }
}

TEST_F(AboutViewsTest, AboutShowsVersionCreditsAndTheNotices) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr) << "the sidebar's version link opens the about dialog";
    EXPECT_EQ(find<QLabel>(about, "aboutVersion")->text(), QStringLiteral("Version 2.43.1"));
    EXPECT_EQ(find<QLabel>(about, "aboutVersionLine")->text(),
              QStringLiteral("Include this in your email: 2.43.1 (63) · Linux"));
    EXPECT_LE(about->panel()->height(), 700);
    auto* scroll = find<QScrollArea>(about, "aboutScroll");
    EXPECT_GT(scroll->widget()->sizeHint().height(), scroll->viewport()->height()) << "the content scrolls";

    QMap<QString, QString> tags;
    QStringList withWebsite;
    for (auto* card : about->findChildren<QFrame*>(QStringLiteral("licenseCard"))) {
        tags[card->accessibleName()] = find<QLabel>(card, "licenseTag")->text();
        if (find<QToolButton>(card, "licenseWebsite")) withWebsite << card->accessibleName();
    }
    const QMap<QString, QString> expected = {{"Qt", "LGPL-3.0"},
                                             {"Quintrel Core Library", "Proprietary"},
                                             {"FFmpeg", "LGPL-2.1-or-later"},
                                             {"SQLite", "Public domain"},
                                             {"OpenSSL", "Apache-2.0"},
                                             {"QCoro", "MIT"},
                                             {"ICU", "Unicode-3.0"},
                                             {"nlohmann/json", "MIT"},
                                             {"libcurl", "curl"},
                                             {"libsecret", "LGPL-2.1-or-later"}};
    EXPECT_EQ(tags, expected) << "only libraries this system uses, with their real licences";
    EXPECT_FALSE(withWebsite.contains("Quintrel Core Library")) << "the core's card has no website";

    auto* ffmpegSite = [&]() -> QToolButton* {
        for (auto* card : about->findChildren<QFrame*>(QStringLiteral("licenseCard")))
            if (card->accessibleName() == "FFmpeg") return find<QToolButton>(card, "licenseWebsite");
        return nullptr;
    }();
    ASSERT_NE(ffmpegSite, nullptr);
    QTest::mouseClick(ffmpegSite, Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(about, "supportFeedbackLink"), Qt::LeftButton);
    EXPECT_EQ(*opened, (QList<QUrl>{QUrl("https://ffmpeg.org/"), QUrl("https://velmora.app/support.html")}));

    QTest::mouseClick(find<QPushButton>(about, "aboutViewAllLicenses"), Qt::LeftButton);
    drainEvents();
    OverlayDialog* notices = overlay(window(), "licensesPage");
    ASSERT_NE(notices, nullptr);
    auto* list = find<QListWidget>(notices, "licensesList");
    QStringList packages;
    for (int i = 0; i < list->count(); ++i) packages << list->item(i)->text();
    for (const char* package : {"Qt 6", "QCoro", "ICU", "libcurl", "libsecret", "Velmora (native core)"})
        EXPECT_TRUE(packages.contains(package)) << package;
    list->setCurrentRow(int(packages.indexOf("Qt 6")));
    const QString qtText = find<QPlainTextEdit>(notices, "licensesText")->toPlainText();
    EXPECT_TRUE(qtText.contains("GNU LESSER GENERAL PUBLIC LICENSE") &&
                qtText.contains("Version 3, 29 June 2007"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(overlay(window(), "licensesPage"), nullptr);
    EXPECT_NE(overlay(window(), "aboutDialog"), nullptr) << "Escape closes only the page on top";
}

// In every language the content fits its scroll area: nothing is cut at the right, every switch shows.
TEST_F(AboutViewsTest, TheContentFitsTheDialogInEveryLanguage) {
    for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
        window()->resize(size);
        for (const char* language : {"en", "de", "fr", "zh", "zh_TW"}) {
            SCOPED_TRACE(language);
            finish(state::notifierOf(state::ProviderScope::root(), localeProvider)
                       .setLocale(QLocale(QString::fromLatin1(language))));
            drainEvents();
            OverlayDialog* about = openAbout();
            ASSERT_NE(about, nullptr);
            auto* scroll = find<QScrollArea>(about, "aboutScroll");
            drainEvents();
            const int room = scroll->viewport()->width();
            EXPECT_LE(scroll->widget()->width(), room) << "the content is no wider than what shows";
            EXPECT_LE(scroll->widget()->minimumSizeHint().width(), room);
            for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
                if (!w->isVisibleTo(scroll->widget())) continue;
                const QRect inView(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
                EXPECT_LE(inView.right(), room)
                    << w->metaObject()->className() << " " << w->objectName().toStdString();
            }
            for (const char* name : {"telemetrySwitch", "diagnosticLoggingSwitch"}) {
                auto* control = find<SwitchButton>(about, name);
                ASSERT_NE(control, nullptr) << name;
                EXPECT_LE(control->mapTo(scroll->viewport(), QPoint(control->width(), 0)).x(), room) << name;
            }
            about->done(OverlayDialog::accepted);
            drainEvents();
        }
    }
}

TEST_F(AboutViewsTest, TheNoticesPageShowsTheChosenEntrysOwnLicence) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    QTest::mouseClick(find<QPushButton>(about, "aboutViewAllLicenses"), Qt::LeftButton);
    drainEvents();
    OverlayDialog* notices = overlay(window(), "licensesPage");
    ASSERT_NE(notices, nullptr);
    auto* list = find<QListWidget>(notices, "licensesList");
    auto* text = find<QPlainTextEdit>(notices, "licensesText");
    auto shown = [&](const QString& package) {
        const auto items = list->findItems(package, Qt::MatchExactly);
        EXPECT_EQ(items.size(), 1) << package.toStdString();
        if (items.isEmpty()) return QString();
        // Chosen by keyboard, as a user walks the list.
        list->setFocus();
        list->setCurrentItem(items.first());
        drainEvents();
        return text->toPlainText();
    };
    struct Case {
        const char* package;
        const char* has;
        const char* hasNot;
    };
    for (const Case& c :
         {Case{"Qt 6", "GNU LESSER GENERAL PUBLIC LICENSE", "Daniel Vr"},
          Case{"QCoro", "MIT License", "GNU LESSER GENERAL PUBLIC LICENSE"},
          Case{"ICU", "Unicode", "Daniel Stenberg"}, Case{"libcurl", "Daniel Stenberg", "Unicode, Inc."},
          Case{"libsecret", "Collabora", "Daniel Stenberg"},
          Case{"Velmora (application)", "following open-source libraries", "MIT License"},
          Case{"Velmora (native core)", "FFmpeg", "QCoro"}}) {
        const QString body = shown(QString::fromLatin1(c.package));
        EXPECT_TRUE(body.contains(QString::fromUtf8(c.has))) << c.package;
        EXPECT_FALSE(body.contains(QString::fromUtf8(c.hasNot))) << c.package;
        EXPECT_EQ(text->accessibleName(), QString::fromLatin1(c.package));
    }
    EXPECT_NE(shown("QCoro"), shown("ICU")) << "each entry its own text";
}

TEST_F(AboutViewsTest, EveryControlIsNamedAndReachableByTab) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    QSet<QWidget*> reached;
    for (int i = 0; i < 60; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(about->isAncestorOf(focused)) << "Tab stays inside the dialog";
        reached.insert(focused);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    for (auto* control : about->findChildren<QWidget*>()) {
        if (!(control->focusPolicy() & Qt::TabFocus) || !control->isVisibleTo(about)) continue;
        if (qobject_cast<QScrollArea*>(control) || control->inherits("QScrollBar")) continue;
        EXPECT_FALSE(control->accessibleName().isEmpty() && !qobject_cast<QComboBox*>(control))
            << control->metaObject()->className() << " " << control->objectName().toStdString();
        EXPECT_TRUE(reached.contains(control)) << control->objectName().toStdString();
    }
    auto* close = find<QPushButton>(about, "aboutClose");
    close->setFocus();
    QTest::keyClick(close, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(overlay(window(), "aboutDialog"), nullptr) << "Enter on Close closes it";
    ASSERT_NE(openAbout(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(overlay(window(), "aboutDialog"), nullptr) << "Escape closes it";
}

TEST_F(AboutViewsTest, ChoosingDeutschSwitchesTheOpenDialog) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    auto* choice = find<QComboBox>(about, "languageChoice");
    EXPECT_EQ(choice->currentIndex(), 0) << "the system entry while no language is chosen";
    choice->setFocus();
    for (int i = 0; i < 4; ++i) QTest::keyClick(choice, Qt::Key_Down);
    ASSERT_TRUE(spinUntil([&] { return find<QPushButton>(about, "aboutClose")->text() == "Schließen"; }));
    EXPECT_EQ(find<QLabel>(about, "aboutVersion")->text(), QStringLiteral("Version 2.43.1"));
    EXPECT_EQ(find<QComboBox>(about, "languageChoice")->currentText(), QStringLiteral("Deutsch"));
    EXPECT_TRUE(
        find<QWidget>(about, "usageCountsList")->findChild<QLabel*>()->text().startsWith("Was gezählt"));
}

TEST_F(AboutViewsTest, DiagnosticLoggingSwitchIsWhatTheCoreHolds) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    auto* toggle = find<SwitchButton>(about, "diagnosticLoggingSwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    const bool before = coreFlag(core_api::diagnosticLoggingEnabled());
    EXPECT_EQ(toggle->isChecked(), before);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return coreFlag(core_api::diagnosticLoggingEnabled()) != before; }));
    ASSERT_TRUE(spinUntil([&] { return toggle->isChecked() != before; }));

    // Changed elsewhere: the dialog opened again shows the core's value.
    finish(core_api::setDiagnosticLoggingEnabled(before));
    about->done(OverlayDialog::accepted);
    drainEvents();
    about = openAbout();
    toggle = find<SwitchButton>(about, "diagnosticLoggingSwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled() && toggle->isChecked() == before; }));

    // Turning it on while the core cannot store it leaves it off and says so.
    finish(core_api::setDiagnosticLoggingEnabled(false));
    about->done(OverlayDialog::accepted);
    about = openAbout();
    toggle = find<SwitchButton>(about, "diagnosticLoggingSwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    {
        SettingsRefused refused;
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return !snack().isEmpty(); }));
    }
    EXPECT_EQ(snack(), AppLocalizations::of().diagnosticLoggingNotSaved());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(coreFlag(core_api::diagnosticLoggingEnabled()));
}

// While the first change is written the switch takes no second one; then it shows what the core holds.
TEST_F(AboutViewsTest, DiagnosticLoggingSwitchWaitsForItsChange) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    auto* toggle = find<SwitchButton>(about, "diagnosticLoggingSwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    const bool before = coreFlag(core_api::diagnosticLoggingEnabled());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle->isEnabled()) << "the switch takes a second change while the first is written";
    QTest::mouseClick(toggle, Qt::LeftButton);
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    EXPECT_NE(coreFlag(core_api::diagnosticLoggingEnabled()), before);
    EXPECT_NE(toggle->isChecked(), before);
    finish(core_api::setDiagnosticLoggingEnabled(before));
}

TEST_F(AboutViewsTest, ApproximatePreviewSwitchIsWhatTheCoreHolds) {
    OverlayDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    auto* toggle = find<SwitchButton>(about, "approximatePreviewSwitch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->accessibleName(), AppLocalizations::of().approxPreviewSettingTitle());
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    EXPECT_FALSE(toggle->isChecked()) << "off until the user turns it on";
    EXPECT_FALSE(coreFlag(core_api::approximatePreviewEnabled()));

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return coreFlag(core_api::approximatePreviewEnabled()); }));
    ASSERT_TRUE(spinUntil([&] { return toggle->isChecked() && toggle->isEnabled(); }));
    EXPECT_TRUE(state::ProviderScope::root().read(approximatePreviewEnabledProvider).valueOr(false));

    // Reopened, the dialog shows what the core holds.
    about->done(OverlayDialog::accepted);
    drainEvents();
    about = openAbout();
    toggle = find<SwitchButton>(about, "approximatePreviewSwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled() && toggle->isChecked(); }));
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !coreFlag(core_api::approximatePreviewEnabled()); }));
    ASSERT_TRUE(spinUntil([&] { return !toggle->isChecked() && toggle->isEnabled(); }));

    // A setting the core cannot store stays off.
    {
        SettingsRefused refused;
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] {
            return !state::ProviderScope::root().read(approximatePreviewEnabledProvider).isLoading() &&
                   toggle->isEnabled() && !toggle->isChecked();
        }));
    }
    EXPECT_FALSE(coreFlag(core_api::approximatePreviewEnabled()));
}

TEST_F(AboutViewsTest, ShowLogFolderOpensTheCoresFolder) {
    OverlayDialog* about = openAbout();
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingShowFolder"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !opened->isEmpty(); }));
    const QString folder = finish(core_api::diagnosticLogDir());
    EXPECT_EQ(opened->first(), QUrl::fromLocalFile(folder));
    EXPECT_TRUE(snack().isEmpty());

    const QString spaced = realCore->home + QStringLiteral("/log folder with spaces");
    external_links::openFolderInFileManager(spaced);
    EXPECT_EQ(opened->last().toLocalFile(), spaced) << "the folder reaches the file manager as one path";

    external_links::urlOpener() = [](const QUrl&) { return false; };
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingShowFolder"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Could not open the log folder"));
}

TEST_F(AboutViewsTest, DiagnosticsBundleHoldsNoTokenAndNoHomePath) {
    finish(core_api::setDiagnosticLoggingEnabled(true));
    const QString token =
        QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJlLXNpZ25hdHVyZQ");
    const QString opaque = QString(48, QLatin1Char('Q')) + QStringLiteral("x9");
    DiagnosticLog::_write(QStringLiteral("Could not open ") + realCore->home +
                          QStringLiteral("/Videos/TeslaCam.img: denied; bearer ") + token);
    DiagnosticLog::_write(QStringLiteral("refresh token ") + opaque + QStringLiteral(" expired"));
    drainEvents();

    OverlayDialog* about = openAbout();
    pickedPath.reset();
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingExport"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(pickerTitles, QStringList{"Export diagnostics"});
    EXPECT_TRUE(snack().isEmpty()) << "cancelling the save dialog exports nothing";

    QTemporaryDir out;
    pickedPath = out.filePath(QStringLiteral("velmora diagnostics.txt"));
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingExport"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Diagnostics saved to ") + *pickedPath);
    QFile bundle(*pickedPath);
    ASSERT_TRUE(bundle.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(bundle.readAll());
    EXPECT_TRUE(text.contains("~/Videos/TeslaCam.img")) << text.toStdString();
    EXPECT_FALSE(text.contains(realCore->home));
    EXPECT_FALSE(text.contains("home-of-tester-alice"));
    EXPECT_FALSE(text.contains(token));
    EXPECT_FALSE(text.contains("eyJzdWIiOiJhbGljZSJ9"));
    EXPECT_FALSE(text.contains(opaque));
    finish(core_api::setDiagnosticLoggingEnabled(false));
}

TEST_F(AboutViewsTest, ExportThatCannotBeWrittenSaysWhy) {
    OverlayDialog* about = openAbout();
    QTemporaryDir out;
    pickedPath = out.filePath(QStringLiteral("missing/folder/bundle.txt"));
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingExport"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return snack().startsWith("Could not save diagnostics: "); }))
        << snack().toStdString();
}

// The save dialog does not ask to replace a file the core then refuses to replace: the refusal is the answer.
TEST_F(AboutViewsTest, ExportOntoAnExistingFileIsRefusedWithoutAReplaceQuestion) {
    QTemporaryDir out;
    const QString existing = out.filePath(QStringLiteral("velmora-diagnostics.txt"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    bool asked = false;
    bool accepted = false;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* question = qobject_cast<QMessageBox*>(top); question && question->isVisible()) {
                asked = true;
                question->done(QMessageBox::No);
                return;
            }
        }
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(top);
            if (!dialog || !dialog->isVisible()) continue;
            if (accepted) {
                dialog->reject();
            } else {
                accepted = true;
                static_cast<QDialog*>(dialog)->accept();
            }
            return;
        }
    });
    driver.start();
    const std::optional<QString> chosen =
        pickDiagnosticsBundlePath(QStringLiteral("Export diagnostics"), existing);
    driver.stop();
    EXPECT_FALSE(asked) << "the dialog asked to replace a file that is not replaced";
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QFileInfo(*chosen).canonicalFilePath(), QFileInfo(existing).canonicalFilePath());

    OverlayDialog* about = openAbout();
    pickedPath = existing;
    QTest::mouseClick(find<QPushButton>(about, "diagnosticLoggingExport"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !snack().isEmpty(); }));
    EXPECT_TRUE(snack().startsWith(
        "Could not save diagnostics: Invalid path: the diagnostics bundle destination already exists"))
        << snack().toStdString();
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("kept"));
}

// The core keeps the answer, so the card's cases run in this order in one process.
TEST_F(AboutViewsTest, ConsentCardAnswersAndTheSwitchLater) {
    auto* card = find<QFrame>(window(), "analyticsConsentCard");
    ASSERT_NE(card, nullptr);
    ASSERT_FALSE(coreFlag(core_api::analyticsChoiceMade()));
    ASSERT_TRUE(spinUntil([&] { return card->isVisible(); })) << "asked while unanswered";

    {
        SettingsRefused refused;
        auto* accept = find<QPushButton>(card, "analyticsConsentAccept");
        QTest::mouseClick(accept, Qt::LeftButton);
        EXPECT_FALSE(accept->isEnabled()) << "an answer on its way takes no second click";
        ASSERT_TRUE(spinUntil([&] {
            return accept->isEnabled() &&
                   !state::ProviderScope::root().read(analyticsChoiceMadeProvider).isLoading();
        }));
    }
    EXPECT_TRUE(card->isVisible()) << "Share that the core did not store asks again";
    EXPECT_FALSE(coreFlag(core_api::analyticsChoiceMade()));

    QTest::mouseClick(find<QPushButton>(card, "analyticsConsentDecline"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !card->isVisible(); }));
    EXPECT_TRUE(coreFlag(core_api::analyticsChoiceMade()));
    EXPECT_FALSE(coreFlag(core_api::telemetryEnabled()));

    OverlayDialog* about = openAbout();
    auto* toggle = find<SwitchButton>(about, "telemetrySwitch");
    ASSERT_TRUE(spinUntil([&] { return toggle->isEnabled(); }));
    EXPECT_FALSE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return coreFlag(core_api::telemetryEnabled()); }));
    ASSERT_TRUE(spinUntil([&] { return toggle->isChecked() && toggle->isEnabled(); }));
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !coreFlag(core_api::telemetryEnabled()); }));
    ASSERT_TRUE(spinUntil([&] { return !toggle->isChecked() && toggle->isEnabled(); }));
}

// A failure's snack bar is red; the plain message after it has the theme's colour again.
TEST_F(AboutViewsTest, AnErrorSnackBarIsRedAndThePlainOneAfterItIsNot) {
    SnackBarHost* host = SnackBarHost::of(window());
    QFrame* bar = nullptr;
    for (auto* frame : host->findChildren<QFrame*>())
        if (frame->property("snackBar").toBool()) bar = frame;
    ASSERT_NE(bar, nullptr);
    const QRgb red = AppTheme::current().scheme().error.rgb();
    auto background = [&] { return bar->grab().toImage().pixel(10, bar->height() / 2); };

    host->showMessage(QStringLiteral("Could not open"), 200ms, SnackBarHost::Tone::error);
    ASSERT_TRUE(spinUntil([&] { return snack() == "Could not open"; }));
    EXPECT_EQ(host->currentTone(), SnackBarHost::Tone::error);
    EXPECT_EQ(background(), red);

    host->showMessage(QStringLiteral("Saved"));
    ASSERT_TRUE(spinUntil([&] { return snack() == "Saved"; }));
    EXPECT_EQ(host->currentTone(), SnackBarHost::Tone::plain);
    EXPECT_NE(background(), red);
}

TEST(UsageCountsList, AboutListsExactlyWhatTheCoreCounts) {
    finish(core_api::setTelemetryEnabled(true));
    finish(core_api::recordScanCompleted("image", "exfat", "<32G", "<1m", "1-10"));
    finish(core_api::recordScanFailed("io"));
    finish(core_api::recordRecoveryBatch(3, 1, 0, QString()));
    finish(core_api::recordClipExported(2, 0));
    finish(core_api::recordDecryptBatch(true, 2, 2, 0));
    finish(core_api::recordDecryptFetch("ok", 1, 0));
    finish(core_api::setTelemetryEnabled(false));
    QFile counts(QString::fromLocal8Bit(qgetenv("QUINTREL_CORE_DATA_DIR")) + "/usage_counts.json");
    ASSERT_TRUE(counts.open(QIODevice::ReadOnly));
    const QJsonObject recorded = QJsonDocument::fromJson(counts.readAll()).object();

    QSet<QString> shown;
    for (const quintrel_usage_event& event : quintrel_usage_events)
        for (const char* dimension : event.dimensions)
            if (dimension) shown.insert(QString::fromLatin1(event.name) + "/" + dimension);
    QSet<QString> counted;
    for (auto event = recorded.begin(); event != recorded.end(); ++event) {
        for (const QString& key : event.value().toObject().keys())
            if (key != "count") counted.insert(event.key() + "/" + key.section('=', 0, 0));
    }
    EXPECT_EQ(counted, shown);
}

}  // namespace
