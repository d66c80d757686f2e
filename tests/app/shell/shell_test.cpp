/*
 * Drives the application shell with a virtual clock and a scripted version feed, checking layout,
 * the start-up update check, language and themes; the closing tests cover snack bar contrast,
 * library notices and accessible roles. A ShellTest first calls makeScope, which puts the clock
 * and feed into the root provider scope, and then creates a QuintrelApp that the scope outlives.
 * drainEvents lets layout, painting and posted work happen, after which clock->advance wakes what
 * sleeps on the virtual clock. Fades and window exposure run in real time instead and are waited
 * for with a limit.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <cmath>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "licenses/core_library_notices.h"
#include "providers/clock_provider.h"
#include "providers/locale_provider.h"
#include "providers/update_check_provider.h"
#include "qt_printers.h"
#include "screens/shell/brand_wordmark.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_area.h"
#include "screens/shell/main_window.h"
#include "screens/shell/quintrel_app.h"
#include "screens/shell/sidebar.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "theme/app_theme.h"
#include "utils/date_format.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/divider.h"
#include "widgets/common/snack_bar_host.h"

// Resources of a static library are registered by name, outside any namespace.
static void initAssets() { Q_INIT_RESOURCE(assets); }

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::runToEnd;

namespace {

// Answers an update request as chosen in the constructor and counts the requests, so tests can
// tell a skipped check from one that found nothing.
class ScriptedFeed : public VersionFeed {
  public:
    enum class Answer { none, newer, failure };
    explicit ScriptedFeed(Answer answer) : _answer(answer) {}
    int asked = 0;
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override {
        // Counted before the answer is chosen, so a failing request counts too.
        ++asked;
        // newerVersion is a coroutine, so this exception is kept in the task and reaches whoever
        // awaits it, not the line that makes the call.
        if (_answer == Answer::failure) throw std::runtime_error("feed unreachable");
        if (_answer == Answer::newer)
            co_return VersionInfo{
                QStringLiteral("2.44.0"), QStringLiteral("https://velmora.app/download"), {}, {}};
        co_return std::nullopt;
    }

  private:
    Answer _answer;
};

// Searches the whole application instead of one window's children, so a dialog is found whatever
// its parent is, even after the app object has gone.
QList<QWidget*> updateDialogs() {
    QList<QWidget*> found;
    for (auto* widget : QApplication::allWidgets()) {
        if (widget->objectName() == QLatin1String("updateDialog")) found.append(widget);
    }
    return found;
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Test mode moves the standard paths to folders of their own, so it is switched on before
        // the first path is asked for.
        QStandardPaths::setTestModeEnabled(true);
        // A language stored by an earlier test would otherwise decide the language this one starts
        // with.
        QFile::remove(LocaleNotifier::_file());
        clock = std::make_shared<async::FakeClock>();
    }
    void TearDown() override {
        // The update check still sleeps on the virtual clock when a test ends before 500 ms: it wakes
        // here, finds the shell gone and ends.
        testing_support::settleDetachedWork(clock.get());
        // updateDialogs() returns a list of its own, so deleting widgets does not disturb the
        // walk. A dialog left open would be counted by the next test.
        for (auto* dialog : updateDialogs()) delete dialog;
        QFile::remove(LocaleNotifier::_file());
    }

    // Builds the root scope with the virtual clock and a feed giving the chosen answer. The caller
    // must keep the scope alive for as long as the app uses it.
    std::unique_ptr<state::ProviderScope> makeScope(ScriptedFeed::Answer answer) {
        feed = std::make_shared<ScriptedFeed>(answer);
        // The factory captures this copy rather than the fixture's member, so it keeps its own
        // feed when a later makeScope call replaces feed.
        auto feedCopy = feed;
        return std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            clockProvider.overrideWithValue(clock), updateCheckProvider.overrideWith([feedCopy] {
                return std::make_shared<UpdateCheckNotifier>(feedCopy);
            })});
    }

    std::shared_ptr<async::FakeClock> clock;
    // Belongs to the latest makeScope call; its asked counter starts again at 0 with each scope.
    std::shared_ptr<ScriptedFeed> feed;
};

TEST_F(ShellTest, MainWindowHasTheProductTitleSidebarDividerAndMainArea) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    app.show();
    // Widgets get their final geometry while events are handled, so the sizes below would mean
    // little without this.
    drainEvents();
    auto* window = app.window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmora"));
    auto* home = window->homeScreen();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->sidebar()->width(), 280);
    EXPECT_EQ(home->divider()->width(), 1);
    EXPECT_GT(home->mainArea()->width(), 0);
    // QRect::right() is the last column inside the rectangle: a sidebar 280 wide that starts at 0
    // ends at 279, and the divider must start at 280.
    EXPECT_EQ(home->sidebar()->geometry().right() + 1, home->divider()->geometry().left());
    // geometry() is relative to the direct parent. mapTo gives the position within home, so it can
    // be compared with the divider's even if the main area is nested deeper.
    const QRect mainArea(home->mainArea()->mapTo(home, QPoint(0, 0)), home->mainArea()->size());
    EXPECT_EQ(home->divider()->geometry().right() + 1, mainArea.left());
    EXPECT_EQ(mainArea.right(), home->width() - 1) << "the main area takes the rest";
}

// The test screen is smaller than the window's usual 1280 x 800: shown at that size, its right and
// bottom parts (the banner's buttons, the processing screen's Cancel) would lie off the screen.
TEST_F(ShellTest, TheWindowFitsAScreenSmallerThanItsUsualSize) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    const QRect room = app.window()->screen()->availableGeometry();
    // On a larger screen the test would show nothing, so it stops here.
    ASSERT_LT(room.height(), 800 + 48) << "a screen too small for the usual size";
    app.show();
    drainEvents();
    auto* window = app.window();
    EXPECT_TRUE(window->isMaximized());
    EXPECT_LE(window->height(), room.height());
    // A window is not made narrower than its minimum width, so on a very narrow screen that
    // minimum is the limit.
    EXPECT_LE(window->width(), std::max(room.width(), window->minimumWidth()));
}

TEST_F(ShellTest, StartUpChecksWaitForTheFirstPaintedFrame) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    // Events are handled here without a visible window, which shows that the check waits for
    // painting and not just for the event loop.
    drainEvents();
    EXPECT_EQ(feed->asked, 0) << "a window that was never shown has drawn no frame";
    EXPECT_FALSE(app.firstFramePainted());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window()));
    QElapsedTimer waited;
    waited.start();
    // An exposed window may not have painted yet. The loop allows 5 s of real time, so a check
    // that never starts fails the test instead of hanging it.
    while (feed->asked == 0 && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(app.firstFramePainted());
    EXPECT_EQ(feed->asked, 1);
}

TEST_F(ShellTest, UpdateDialogOpens500MillisecondsAfterTheCheckAndTheFeedIsAskedOnce) {
    auto scope = makeScope(ScriptedFeed::Answer::newer);
    QuintrelApp app;
    app.show();
    drainEvents();
    EXPECT_EQ(feed->asked, 1);
    // The delay runs on the virtual clock: 499 ms leaves the check asleep and 1 ms more reaches
    // 500, with no real waiting.
    clock->advance(499ms);
    EXPECT_TRUE(updateDialogs().isEmpty()) << "not before 500 ms";
    clock->advance(1ms);
    EXPECT_EQ(updateDialogs().size(), 1);
    // Asks the same notifier a second time; it must answer from what it already knows, without
    // another request.
    runToEnd(state::notifierOf(state::ProviderScope::root(), updateCheckProvider).checkForUpdates());
    EXPECT_EQ(feed->asked, 1) << "the feed is fetched at most once per run";
}

TEST_F(ShellTest, NoNewerVersionOrAFailedFeedOpensNoDialog) {
    // Both answers must end in the same state, so a failed request is taken as a finished check
    // with no update. Each round has its own scope, feed and app.
    for (auto answer : {ScriptedFeed::Answer::none, ScriptedFeed::Answer::failure}) {
        auto scope = makeScope(answer);
        QuintrelApp app;
        app.show();
        drainEvents();
        // Well past the 500 ms delay, so a dialog that was going to open would be there by now.
        clock->advance(2s);
        EXPECT_TRUE(updateDialogs().isEmpty());
        EXPECT_EQ(app.window()->findChild<QDialog*>(QStringLiteral("legacyAppCleanupDialog")), nullptr)
            << "no former installation is found here";
        // The variable has the name of the namespace. This still compiles because a name in front
        // of :: is looked up among namespaces and types only.
        const auto state = state::ProviderScope::root().read(updateCheckProvider);
        EXPECT_TRUE(state.hasChecked);
        EXPECT_FALSE(state.updateAvailable);
    }
}

TEST_F(ShellTest, ADismissedOfferOrAGoneRootOpensNoDialog) {
    {
        auto scope = makeScope(ScriptedFeed::Answer::newer);
        QuintrelApp app;
        app.show();
        drainEvents();
        // The offer is dismissed while the check sleeps, so the check has to look at the state
        // again when it wakes.
        state::notifierOf(state::ProviderScope::root(), updateCheckProvider).dismissUpdate();
        clock->advance(1s);
        EXPECT_TRUE(updateDialogs().isEmpty());
    }
    {
        auto scope = makeScope(ScriptedFeed::Answer::newer);
        auto app = std::make_unique<QuintrelApp>();
        app->show();
        drainEvents();
        // Destroys the window during the sleep while the scope stays alive; advancing the clock
        // then wakes the check with no window to show a dialog in.
        app.reset();
        clock->advance(1s);
        EXPECT_TRUE(updateDialogs().isEmpty());
    }
}

TEST_F(ShellTest, ChangingTheLanguageRebuildsTheShellWithoutARestart) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    app.show();
    drainEvents();
    runToEnd(
        state::notifierOf(state::ProviderScope::root(), localeProvider).setLocale(QLocale(QLocale::German)));
    // One setLocale call has to reach the app's own locale, the date formatting and Qt's default
    // QLocale; each is checked because each is stored separately.
    EXPECT_EQ(_localeTag(app.currentLocale()), QStringLiteral("de"));
    EXPECT_EQ(date_format::formattingLocale(), QStringLiteral("de"));
    EXPECT_EQ(QLocale().language(), QLocale::German);
    EXPECT_EQ(app.window()->windowTitle(), QStringLiteral("Velmora"));
    // For Chinese the language alone is not enough: the region must survive as well, giving
    // "zh_TW".
    runToEnd(state::notifierOf(state::ProviderScope::root(), localeProvider)
                 .setLocale(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan)));
    EXPECT_EQ(date_format::formattingLocale(), QStringLiteral("zh_TW"));
    // An empty choice goes back to the system's language. The expected tag is computed, since that
    // language differs between machines.
    runToEnd(state::notifierOf(state::ProviderScope::root(), localeProvider).setLocale(std::nullopt));
    EXPECT_EQ(_localeTag(app.currentLocale()), _localeTag(localeForSystem(systemLocaleTag())));
}

// Qt's own texts (standard buttons, context menus) come from Qt's translations of the chosen language.
TEST_F(ShellTest, ToolkitTextsFollowTheChosenLanguage) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    app.show();
    drainEvents();
    // A new box takes its label from the translations in force at that moment. The box owns the
    // button, so the text is returned as a value before both are destroyed.
    auto saveLabel = [] {
        QDialogButtonBox box(QDialogButtonBox::Save);
        return box.button(QDialogButtonBox::Save)->text();
    };
    auto& locale = state::notifierOf(state::ProviderScope::root(), localeProvider);
    // German comes first and last, so going back to an earlier language is tested too, and English
    // after Chinese shows that no older translation stays in force.
    const struct {
        QLocale locale;
        const char* save;
    } rows[] = {
        {QLocale(QLocale::German), "Speichern"},
        {QLocale(QLocale::French), "Enregistrer"},
        {QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China), "保存"},
        {QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), "儲存"},
        {QLocale(QLocale::English), "Save"},
        {QLocale(QLocale::German), "Speichern"},
    };
    for (const auto& row : rows) {
        runToEnd(locale.setLocale(row.locale));
        EXPECT_EQ(saveLabel(), QString::fromUtf8(row.save)) << row.locale.name().toStdString();
    }
}

TEST_F(ShellTest, LightAndDarkThemesFromTheSeed) {
    auto scope = makeScope(ScriptedFeed::Answer::none);
    QuintrelApp app;
    app.show();
    drainEvents();
    // QImage::save does not create folders; mkpath does, and also succeeds when the folder exists.
    QDir().mkpath(QStringLiteral(VELMORA_BINARY_DIR "/screenshots"));

    // With false the new theme is applied without a cross-fade, so the image below shows the light
    // look alone.
    app.applyBrightness(Brightness::light, false);
    drainEvents();
    EXPECT_EQ(AppTheme::current().brightness(), Brightness::light);
    // rgba() holds alpha in its top byte, so the leading FF means fully opaque.
    EXPECT_EQ(AppTheme::current().scheme().primary.rgba(), 0xFF00ACC1u);
    EXPECT_EQ(AppTheme::current().scheme().secondary.rgba(), 0xFF26A69Au);
    const QImage light = app.window()->grab().toImage();
    EXPECT_TRUE(light.save(QStringLiteral(VELMORA_BINARY_DIR "/screenshots/shell_light.png")));

    app.applyBrightness(Brightness::dark, true);
    // Checked before events are handled, so the fade cannot have ended yet.
    EXPECT_NE(app.window()->findChild<QLabel*>(QStringLiteral("themeCrossFade")), nullptr)
        << "the old look fades out over the new one";
    QElapsedTimer waited;
    waited.start();
    while (app.window()->findChild<QLabel*>(QStringLiteral("themeCrossFade")) && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() leaves deferred deletions waiting, so they are sent by hand; otherwise a
        // label released with deleteLater would still be found.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(app.window()->findChild<QLabel*>(QStringLiteral("themeCrossFade")), nullptr);
    EXPECT_EQ(AppTheme::current().brightness(), Brightness::dark);
    EXPECT_EQ(app.window()->palette().color(QPalette::Window).rgba(), 0xFF1E1E1Eu);
    const QImage dark = app.window()->grab().toImage();
    EXPECT_TRUE(dark.save(QStringLiteral(VELMORA_BINARY_DIR "/screenshots/shell_dark.png")));

    // Ten pixels from the right edge at half height lies in the main area, away from the sidebar.
    // Lightness runs from 0 to 255, so the two limits keep the themes clearly apart.
    const QPoint inMainArea(app.window()->width() - 10, app.window()->height() / 2);
    EXPECT_GT(QColor(light.pixel(inMainArea)).lightness(), 200);
    EXPECT_LT(QColor(dark.pixel(inMainArea)).lightness(), 60);
}

namespace {

// Brightness as the eye weighs it, from 0 for black to 1 for white. Each channel is first turned
// from its sRGB value into linear light, then weighted, with green counting most.
double relativeLuminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Runs from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05). The order of
// the arguments does not matter, and the added 0.05 keeps the divisor above zero.
double contrast(QColor a, QColor b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// A snack bar's words stand out from its bar in both themes: the dark theme's bar is a dark grey, on
// which the inverse surface's dark text could hardly be read.
TEST(SnackBars, TheirTextCanBeReadInBothThemes) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const AppTheme theme = AppTheme::forBrightness(brightness);
        // The theme and style sheet are set before the host is created, so it is built with the
        // colours under test.
        AppTheme::setCurrent(theme);
        qApp->setStyleSheet(theme.styleSheet());
        QWidget window;
        window.setPalette(theme.palette());
        window.resize(800, 400);
        auto* host = new SnackBarHost(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        host->showMessage(QStringLiteral("Scan cancelled. The clips found until then are kept."));
        drainEvents();
        ASSERT_TRUE(host->isVisible());
        // The words' own area, inside the rounded bar: what lies outside the bar does not count.
        auto* text = host->findChild<QLabel*>(QStringLiteral("snackBarText"));
        ASSERT_NE(text, nullptr);
        const QRect words(text->mapTo(host, QPoint(0, 0)), text->size());
        const QImage bar = host->grab().toImage();
        // Taken at mid-width, close to the top edge: inside the bar and away from its rounded
        // corners.
        const QColor background = bar.pixelColor(bar.width() / 2, 4);
        // Glyph edges are blended with the bar, so the strongest contrast among the pixels stands
        // for the text colour. It starts at 1, the lowest possible value; the 4.5 asked for below
        // is the WCAG minimum for text of normal size.
        double best = 1;
        for (int y = words.top(); y <= words.bottom(); ++y)
            for (int x = words.left(); x <= words.right(); ++x)
                best = std::max(best, contrast(bar.pixelColor(x, y), background));
        EXPECT_GE(best, 4.5) << "the text against its bar " << background.name().toStdString();
    }
    // Theme and style sheet belong to the whole process, so the light ones are put back for later
    // tests.
    AppTheme::setCurrent(AppTheme::light());
    qApp->setStyleSheet(AppTheme::light().styleSheet());
}

TEST(CoreLibraryNotices, OneEntryReadFromTheAssetWhenAsked) {
    initAssets();
    // The registry is shared by the process. It is emptied first so that the counts below are
    // exactly 1, and again at the end so that no source is left behind.
    LicenseRegistry::reset();
    // Hands over the function, not its result; the entry itself is produced by collect().
    LicenseRegistry::addLicense(coreLibraryNotices);
    EXPECT_EQ(LicenseRegistry::sourceCount(), 1);
    const auto entries = LicenseRegistry::collect();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].packages, QStringList{QStringLiteral("Velmora (native core)")});
    for (const char* notice :
         {"GNU LESSER GENERAL PUBLIC LICENSE", "Version 2.1", "Apache License",
          "May you do good and not evil", "Niels Lohmann", "OpenSSL Project Authors", "FFmpeg"}) {
        EXPECT_TRUE(entries[0].text.contains(QString::fromLatin1(notice))) << notice;
    }
    // The notices must keep their line breaks and not arrive as one long line.
    EXPECT_TRUE(entries[0].text.contains(QLatin1Char('\n')));
    LicenseRegistry::reset();
}

}  // namespace

// With a screen reader listening, naming a widget asks for its accessible interface, which Qt then
// keeps: a role set after the name was never seen, and spinners read as plain panes.
TEST(AccessibleRoles, WidgetsKeepTheirRoleWhenAScreenReaderListensAsTheyAreMade) {
    // Accessible names are translated texts, so a language is set before the widgets are created.
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    QAccessible::setActive(true);
    {
        // Created after setActive(true), the order this test is about. The block destroys both
        // widgets before accessibility is switched off again.
        CircularSpinner spinner(24);
        BrandWordmark wordmark;
        const struct {
            QWidget* widget;
            QAccessible::Role role;
        } cases[] = {{&spinner, QAccessible::Animation}, {&wordmark, QAccessible::Graphic}};
        for (const auto& c : cases) {
            // Qt owns the returned interface, so it is not deleted here.
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c.widget);
            ASSERT_NE(iface, nullptr);
            EXPECT_EQ(iface->role(), c.role) << c.widget->metaObject()->className();
            EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty());
        }
    }
    QAccessible::setActive(false);
}
