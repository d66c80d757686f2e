/*
 * Runs the whole application in-process to test two dialogs that can open shortly after startup:
 * the offer to remove an old app bundle, and the offer of a newer version. Each AppRun builds a
 * provider scope with virtual time and a canned feed answer, shows the window and advances the
 * clock, so a due dialog is already open when the constructor returns. The fixtures must therefore
 * set up the shared cleanup service, the environment and the link opener before an AppRun is made.
 * Tests then click or type and drain events before looking at the open overlays, files or recorded
 * links.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "providers/clock_provider.h"
#include "providers/update_check_provider.h"
#include "qt_printers.h"
#include "screens/shell/main_window.h"
#include "screens/shell/quintrel_app.h"
#include "services/application/legacy_app_cleanup_service.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "widgets/about/update_dialog.h"
#include "widgets/common/external_links.h"
#include "widgets/common/overlay_dialog.h"

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::runToEnd;

namespace {

// The coroutine has no suspension point, so the answer needs neither network nor timer. An empty
// optional means there is no newer version.
class FixedFeed : public VersionFeed {
  public:
    explicit FixedFeed(std::optional<VersionInfo> answer) : _answer(std::move(answer)) {}
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override { co_return _answer; }

  private:
    std::optional<VersionInfo> _answer;
};

// Searches the open overlays rather than the child tree, so a null result is what the tests take
// as "closed".
OverlayDialog* overlay(QWidget* window, const char* name) {
    for (auto* dialog : OverlayDialog::openOverlays(window))
        if (dialog->objectName() == QLatin1String(name)) return dialog;
    return nullptr;
}

// Searches all descendants and gives null when no child has both this name and this type, so tests
// also use it to check that a widget is absent.
template <typename T>
T* find(QWidget* in, const char* name) {
    return in->findChild<T*>(QString::fromLatin1(name));
}

// One run of the application: its own scope, virtual time and the feed's answer.
class AppRun {
  public:
    // Order matters: the overrides must be in place before the app is built, and the window must
    // have been exposed and its events drained before time moves, so that a delay counted from the
    // first frame has begun.
    explicit AppRun(std::optional<VersionInfo> feed = std::nullopt) {
        scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            clockProvider.overrideWithValue(std::shared_ptr<async::Clock>(clock)),
            updateCheckProvider.overrideWith([feed] {
                // The answer is captured by value because the factory can run after the
                // constructor's parameter is gone.
                return std::make_shared<UpdateCheckNotifier>(std::make_shared<FixedFeed>(feed));
            })});
        app = std::make_unique<QuintrelApp>();
        app->window()->resize(1280, 800);
        app->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        drainEvents();
        // The cleanup offer is due 800 ms after the first frame, so 900 ms passes that point with
        // 100 ms to spare without any real waiting.
        clock->advance(900ms);
        drainEvents();
    }
    // The app goes first because its widgets may still use providers from the scope; the clock, a
    // plain member, outlives both.
    ~AppRun() {
        app.reset();
        scope.reset();
    }
    QWidget* window() { return app->window(); }

    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<QuintrelApp> app;
};

class CleanupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt now answers standard-path queries with test locations instead of the user's own, so
        // this comes before the first markerPath() call.
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        // A marker left by an earlier test would suppress the dialog.
        QFile::remove(LegacyAppCleanupService::markerPath());
        // The space, quote and backslash in the name make every test that runs the script host
        // exercise the escaping too.
        legacy = dir.filePath(QStringLiteral("Applications/Quin\"trel \\ old.app"));
        QDir().mkpath(legacy + QStringLiteral("/Contents"));
        auto& service = LegacyAppCleanupService::instance();
        // The first candidate is never created, so the dialog appears only if the service passes
        // over missing paths.
        service.candidates = {dir.filePath(QStringLiteral("Applications/Absent.app")), legacy};
        service.scriptHost = QStringLiteral(FAKE_OSASCRIPT);
        service.scriptTimeLimit = 300ms;
        // The script host is a child process and inherits these variables, which tell it where to
        // log and which bundle to act on.
        qputenv("FAKE_OSASCRIPT_LOG", dir.filePath(QStringLiteral("script.txt")).toUtf8());
        qputenv("FAKE_OSASCRIPT_TARGET", legacy.toUtf8());
    }
    void TearDown() override {
        // The service is a singleton that outlives the fixture, so its paths must not leak into
        // later tests.
        LegacyAppCleanupService::instance().candidates.clear();
        QFile::remove(LegacyAppCleanupService::markerPath());
    }
    // Returns an empty string when no log exists; trimming drops a trailing newline so that
    // scripts compare exactly.
    QString scriptSeen() {
        QFile log(dir.filePath(QStringLiteral("script.txt")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).trimmed() : QString();
    }

    QTemporaryDir dir;
    QString legacy;
};

TEST_F(CleanupTest, DontAskAgainHoldsAcrossARestart) {
    {
        // The braces end this run completely before the second one starts, as a real restart
        // would.
        AppRun first;
        OverlayDialog* dialog = overlay(first.window(), "legacyAppCleanupDialog");
        ASSERT_NE(dialog, nullptr) << "offered after the first frame and 800 ms";
        EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Remove the old Quintrel app?"));
        // A point near the overlay's top left corner lies outside the centred panel.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        drainEvents();
        ASSERT_NE(overlay(first.window(), "legacyAppCleanupDialog"), nullptr)
            << "an outside click does not close it";
        QTest::mouseClick(find<QPushButton>(dialog, "legacyCleanupDontAskAgain"), Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(overlay(first.window(), "legacyAppCleanupDialog"), nullptr);
        EXPECT_TRUE(QFileInfo::exists(LegacyAppCleanupService::markerPath()));
    }
    {
        AppRun second;
        EXPECT_EQ(overlay(second.window(), "legacyAppCleanupDialog"), nullptr) << "never asked again";
    }
    // The marker already exists here, so this second dismissal checks that repeating it succeeds
    // and still leaves exactly one file.
    runToEnd(LegacyAppCleanupService::instance().dismissForever());
    QDir support(QFileInfo(LegacyAppCleanupService::markerPath()).absolutePath());
    // The name starts with a dot, so the listing finds it only with QDir::Hidden.
    EXPECT_EQ(support.entryList({QStringLiteral(".legacy_app_cleanup_dismissed")}, QDir::Hidden | QDir::Files)
                  .size(),
              1);
    EXPECT_TRUE(QFileInfo(legacy).isDir()) << "nothing was removed";
}

TEST_F(CleanupTest, NotNowClosesAndAsksAgainNextRun) {
    // The second pass is the real check: the dialog must come back after "Not now" in the first.
    for (int run = 0; run < 2; ++run) {
        AppRun app;
        OverlayDialog* dialog = overlay(app.window(), "legacyAppCleanupDialog");
        ASSERT_NE(dialog, nullptr) << run;
        QTest::mouseClick(find<QPushButton>(dialog, "legacyCleanupNotNow"), Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(overlay(app.window(), "legacyAppCleanupDialog"), nullptr);
    }
    EXPECT_FALSE(QFileInfo::exists(LegacyAppCleanupService::markerPath()));
}

TEST_F(CleanupTest, MoveToTrashEndsInTheOutcome) {
    struct Case {
        const char* host;
        const char* expectedTitle;
        bool gone;
    };
    // "remove" must stay last: it deletes the bundle, and with no candidate left on disk a later
    // run would have nothing to offer.
    const std::vector<Case> cases = {{"keep", "Couldn’t remove it automatically", false},
                                     {"fail", "Couldn’t remove it automatically", false},
                                     {"hang", "Couldn’t remove it automatically", false},
                                     {"remove", "Old app removed", true}};
    for (const Case& c : cases) {
        // Set before the button is pressed, because the child gets its copy of the environment
        // when it starts.
        qputenv("FAKE_OSASCRIPT", c.host);
        const bool hangs = QLatin1String(c.host) == QLatin1String("hang");
        // Generous for a host that answers, on a busy machine too; short for the one that never does.
        LegacyAppCleanupService::instance().scriptTimeLimit = hangs ? 500ms : 20s;
        AppRun app;
        OverlayDialog* dialog = overlay(app.window(), "legacyAppCleanupDialog");
        ASSERT_NE(dialog, nullptr) << c.host;
        auto* trash = find<QPushButton>(dialog, "legacyCleanupMoveToTrash");
        trash->setFocus();
        QTest::keyClick(trash, Qt::Key_Return);
        drainEvents();
        // Only the hanging host is certain to be still at work here; the others may already have
        // finished, and Escape could then act on the outcome.
        if (hangs) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            EXPECT_NE(overlay(app.window(), "legacyAppCleanupDialog"), nullptr)
                << "no way out while it works";
        }
        // The child process runs in real time, which the fake clock does not drive, so this polls
        // until the OK button shows that an outcome is reached. The 60 s cap lies well above the
        // 20 s script limit.
        QElapsedTimer bound;
        bound.start();
        while (!find<QPushButton>(dialog, "legacyCleanupOk") && bound.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_NE(find<QPushButton>(dialog, "legacyCleanupOk"), nullptr) << c.host;
        EXPECT_EQ(dialog->titleLabel()->text(), QString::fromUtf8(c.expectedTitle)) << c.host;
        // For "remove", gone is true and the directory must be missing; for the other three it
        // must still be there.
        EXPECT_EQ(QFileInfo(legacy).isDir(), !c.gone) << c.host;
        if (!hangs) {
            // This covers the passage to the host; the escaped text itself is checked against
            // literals in PathCannotEndTheScriptString.
            EXPECT_EQ(scriptSeen(), LegacyAppCleanupService::trashScript(legacy))
                << "the script reached the host intact";
        }
        QTest::mouseClick(find<QPushButton>(dialog, "legacyCleanupOk"), Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(overlay(app.window(), "legacyAppCleanupDialog"), nullptr) << c.host;
    }
}

TEST_F(CleanupTest, MissingScriptingHostIsAFailure) {
    auto& service = LegacyAppCleanupService::instance();
    service.scriptHost = dir.filePath(QStringLiteral("no-such-osascript"));
    // Empty means still running, which keeps a timeout apart from a removal that reported false.
    std::optional<bool> removed;
    // The task is passed by value so that it lives in the coroutine's own frame. The result goes
    // through a reference, so the local optional must outlive the coroutine.
    [](QCoro::Task<bool> task, std::optional<bool>& out) -> QCoro::Task<void> { out = co_await task; }(
                                                             service.moveToTrash(legacy), removed);
    QElapsedTimer bound;
    bound.start();
    while (!removed && bound.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(QFileInfo(legacy).isDir());
}

// Sees the first socket event of a process and the process's state then.
class FirstProcessEvent : public QObject {
  public:
    // Stays empty until a process event is seen, and later events do not overwrite it.
    std::optional<QProcess::ProcessState> state;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!state && event->type() == QEvent::SockAct) {
            // The event is delivered to a socket notifier, so the process is looked for in its
            // parent; notifiers owned by anything else are ignored.
            if (auto* process = qobject_cast<QProcess*>(watched->parent())) state = process->state();
        }
        // Returning false lets the event through, so the process still works normally while
        // watched.
        return false;
    }
};

// The host's start reaches the removal through the event loop, so the window never waits for it.
TEST_F(CleanupTest, TheScriptHostStartsWithoutHoldingUpTheEventLoop) {
    qputenv("FAKE_OSASCRIPT", "remove");
    LegacyAppCleanupService::instance().scriptTimeLimit = 20s;
    FirstProcessEvent first;
    // A filter on the application object sees events for all objects in its thread. It must be in
    // place before moveToTrash() starts the process.
    QCoreApplication::instance()->installEventFilter(&first);
    std::optional<bool> removed;
    [](QCoro::Task<bool> task, std::optional<bool>& out) -> QCoro::Task<void> {
        out = co_await task;
    }(LegacyAppCleanupService::instance().moveToTrash(legacy), removed);
    QElapsedTimer bound;
    bound.start();
    while (!removed && bound.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::instance()->removeEventFilter(&first);
    EXPECT_EQ(removed, std::optional<bool>(true));
    EXPECT_FALSE(QFileInfo(legacy).isDir());
    ASSERT_TRUE(first.state.has_value());
    // Had the code blocked until the host was up, the state would already be Running at the first
    // event. Starting shows that the event loop itself delivered the news of the start.
    EXPECT_EQ(*first.state, QProcess::Starting) << "the start was awaited outside the event loop";
}

// Backslashes must be doubled before quotes are escaped. The last path contains \" and must yield
// \\\". In the reverse order it would become four backslashes and a bare quote, which ends the
// string early.
TEST(LegacyAppCleanupService, PathCannotEndTheScriptString) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("/Applications/Quintrel.app"),
         QStringLiteral("tell application \"Finder\" to delete POSIX file \"/Applications/Quintrel.app\"")},
        {QStringLiteral("/A/x\" & do shell script \"rm -rf ~\" & \"y.app"),
         QStringLiteral(
             "tell application \"Finder\" to delete POSIX file \"/A/x\\\" & do shell script \\\"rm -rf ~\\\" "
             "& \\\"y.app\"")},
        {QStringLiteral("/A/back\\slash\\\".app"),
         QStringLiteral(
             "tell application \"Finder\" to delete POSIX file \"/A/back\\\\slash\\\\\\\".app\"")}};
    for (const auto& [path, script] : cases)
        EXPECT_EQ(LegacyAppCleanupService::trashScript(path), script) << path.toStdString();
}

class UpdateDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        // With no candidates there is no cleanup offer, so the update dialog is the only one to
        // deal with.
        LegacyAppCleanupService::instance().candidates.clear();
        opened = std::make_shared<QList<QUrl>>();
        // The opener is global and stays installed after the test, so it shares ownership of the
        // list instead of pointing into the fixture.
        auto seen = opened;
        external_links::urlOpener() = [seen](const QUrl& address) {
            seen->append(address);
            return true;
        };
    }
    std::shared_ptr<QList<QUrl>> opened;
};

// The line break and the tags in the notes show whether the text is displayed literally.
const VersionInfo kNewer{QStringLiteral("2.44.0"), QStringLiteral("https://velmora.app/download"),
                         QStringLiteral("https://velmora.app/download/velmora-setup.exe"),
                         QStringLiteral("Faster scans.\n<b>Not markup</b>")};

TEST_F(UpdateDialogTest, ShowsTheVersionAndWhatIsNew) {
    AppRun app(kNewer);
    OverlayDialog* dialog = overlay(app.window(), "updateDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "updateVersion")->text(),
              QStringLiteral("Version 2.44.0 is now available"));
    auto* notes = find<QLabel>(dialog, "updateNotes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->text(), *kNewer.releaseNotes);
    EXPECT_EQ(notes->textFormat(), Qt::PlainText);

    VersionInfo silent = kNewer;
    // The optional still holds a value, an empty string, so this tests blank notes rather than
    // absent ones.
    silent.releaseNotes = QString();
    // Opened while the first dialog is still up, so the search below starts from this dialog and
    // cannot find the other one's box.
    OverlayDialog* plain = UpdateDialog::show(app.window(), silent);
    EXPECT_EQ(find<QWidget>(plain, "updateWhatsNew"), nullptr) << "empty notes show no box";
}

TEST_F(UpdateDialogTest, LaterDownloadAndAnOutsideClick) {
    struct Case {
        const char* action;
        bool dismissed;
        QList<QUrl> opens;
    };
    // Both buttons count as an answer and set userDismissed. An outside click or Escape closes the
    // dialog but leaves the flag false, and only the download button opens a link.
    const std::vector<Case> cases = {{"updateLater", true, {}},
                                     {"updateDownload", true, {QUrl("https://velmora.app/download")}},
                                     {"outside", false, {}},
                                     {"escape", false, {}}};
    for (const Case& c : cases) {
        // The list is shared by all cases, so links from the previous one must go first.
        opened->clear();
        AppRun app(kNewer);
        OverlayDialog* dialog = overlay(app.window(), "updateDialog");
        ASSERT_NE(dialog, nullptr) << c.action;
        const QString action = QString::fromLatin1(c.action);
        if (action == "outside") {
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        } else if (action == "escape") {
            // Real key presses go to the focused widget, so this also needs focus to be inside the
            // dialog.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else {
            // For the two button cases the action is also the button's object name.
            QTest::mouseClick(find<QPushButton>(dialog, c.action), Qt::LeftButton);
        }
        drainEvents();
        EXPECT_EQ(overlay(app.window(), "updateDialog"), nullptr) << c.action;
        // Read while the run is alive, since its scope is destroyed at the end of the iteration.
        EXPECT_EQ(state::ProviderScope::root().read(updateCheckProvider).userDismissed, c.dismissed)
            << c.action;
        EXPECT_EQ(*opened, c.opens) << c.action;
    }
}

TEST_F(UpdateDialogTest, EnterDownloadsAndAPlainHttpAddressIsNeverOpened) {
    AppRun app(kNewer);
    OverlayDialog* dialog = overlay(app.window(), "updateDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>(dialog, "updateDownload"))
        << "Download is the default";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>(dialog, "updateLater"));
    // The second Tab wraps from Later back to Download, so focus stays within the dialog and
    // Return triggers the download once.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(*opened, QList<QUrl>{QUrl("https://velmora.app/download")});

    opened->clear();
    // Only the address differs from the version that opened above, and only in its scheme, so the
    // scheme alone accounts for the empty list.
    VersionInfo http = kNewer;
    http.downloadUrl = QStringLiteral("http://velmora.app/download");
    OverlayDialog* second = UpdateDialog::show(app.window(), http);
    QTest::mouseClick(find<QPushButton>(second, "updateDownload"), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(opened->isEmpty());
    EXPECT_EQ(overlay(app.window(), "updateDialog"), nullptr) << "the dialog still closes";
}

}  // namespace
