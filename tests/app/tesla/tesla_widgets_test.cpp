/*
 * Drives the Tesla sign-in prompt, the sidebar chip, the automatic prompt, the home screen, the
 * decrypt progress dialog and the drive picker as real widgets, with simulated keys and clicks,
 * against an in-memory token store and a scripted sign-in window. A sign-in takes two steps: a
 * click or a call to login() runs until it waits on the scripted host, then the test hands in a
 * result and drains events so that the new state reaches the widgets before it reads them. Locale,
 * theme, palette and style sheet belong to the whole application, so the fixture sets them before
 * each test. Tests that need other provider answers build an inner scope with its own container
 * and take their controllers from there. The screenshot tests write pictures and compare none of
 * them.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/locale_provider.h"
#include "providers/projects_provider.h"
#include "providers/tesla_auth_provider.h"
#include "qt_printers.h"
#include "screens/project_list_screen.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_window.h"
#include "screens/shell/quintrel_app.h"
#include "screens/shell/sidebar.h"
#include "services/export/chunked_export.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "tesla_doubles.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/export/decrypt_progress_dialog.h"
#include "widgets/export/mixed_export_progress_view.h"
#include "widgets/tesla/decrypt_drive_picker_dialog.h"
#include "widgets/tesla/tesla_login_auto_prompt.h"
#include "widgets/tesla/tesla_login_dialog.h"
#include "workflows/tesla/encrypted_assessment_runner.h"
#include "workflows/tesla/live_decrypt.h"

// Q_INIT_RESOURCE declares an external function and so must not be used inside a namespace. That
// is why this wrapper stands at global scope, above the unnamed namespace that calls it.
static void initAssets() { Q_INIT_RESOURCE(assets); }

namespace {

using testing_support::drainEvents;
using testing_support::runToEnd;

// The name becomes the token's text and the expiry counts from the moment of the call. A test that
// checks a shown duration passes some spare seconds, because time goes on between this call and
// the reading of the label.
TeslaToken fresh(const QString& name, int seconds = 3600) {
    return TeslaToken(name, QDateTime::currentDateTimeUtc().addSecs(seconds));
}

// Shared ground for the tests: one store, one scripted host and one provider scope that uses both,
// plus the helpers that sign in, open the prompt and read its content.
class TeslaWidgetsTest : public ::testing::Test {
  protected:
    // The settings made here outlive a single test, so each test sets them anew instead of relying
    // on what the one before it left. Waiting for restored() at the end means the controller has
    // finished reading the empty store, and a test starts signed out with no restore still under
    // way.
    TeslaWidgetsTest()
        : scope({teslaTokenStoreProvider.overrideWithValue(store),
                 teslaLoginWebViewHostProvider.overrideWithValue(host)}) {
        initAssets();
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        applyTheme(Brightness::light);
        runToEnd(auth().restored().get());
    }
    // An ASSERT that fails leaves the test at once and can leave a prompt open, which openDialog()
    // in the next test would then find. This body runs before the fixture's own members are
    // destroyed, so the prompts go while scope, store and host still exist. topLevelWidgets()
    // returns a list of its own, so deleting while walking it does not disturb the loop.
    ~TeslaWidgetsTest() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TeslaLoginPromptDialog*>(w)) delete w;
    }
    // The theme is set in three places that must agree: AppTheme's current theme, the application
    // palette and the application style sheet. A test that switches to dark puts light back at its
    // end.
    static void applyTheme(Brightness brightness) {
        const AppTheme theme = AppTheme::forBrightness(brightness);
        AppTheme::setCurrent(theme);
        qApp->setPalette(theme.palette());
        qApp->setStyleSheet(theme.styleSheet());
    }
    // The controller of the outer scope. A test that signs in within an inner scope needs that
    // container's controller instead, as this one does not share its state.
    TeslaAuthController& auth() { return state::notifierOf(scope.container(), teslaAuthProvider); }
    // The order matters: the drain lets login() reach captureToken() and wait on the host's
    // pending result. ScriptedHost::finish() swaps in a new pending result before it completes the
    // old one, so a finish() that came too early would be lost and the login would wait for the
    // next. A failed ASSERT here ends only this helper; the calling test goes on.
    void signIn(const TeslaToken& token) {
        auto login = async::SharedFuture<bool>(auth().login());
        drainEvents();
        host->finish(TeslaLoginResult::success(token));
        ASSERT_TRUE(runToEnd(login.get()));
    }
    // Gives the first visible prompt, or null when there is none. The visibility check skips
    // prompts that are closed but not yet deleted. With two prompts open the order of the
    // top-level widgets would decide, so the tests keep one open at a time.
    static TeslaLoginPromptDialog* openDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<TeslaLoginPromptDialog*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
    // Searches all descendants by object name and gives null when none fits. It does not look at
    // visibility, so a check against nullptr demands that the widget is gone, not merely hidden.
    template <typename T = QPushButton>
    static T* find(QWidget* in, const char* name) {
        return in->findChild<T*>(QLatin1String(name));
    }
    // isVisibleTo(dialog) asks whether the label would show if the dialog did, so labels in a
    // hidden part are left out even though they are still children.
    static QStringList texts(QWidget* dialog) {
        QStringList out;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            if (l->isVisibleTo(dialog) && !l->text().isEmpty()) out << l->text();
        return out;
    }
    // Opens the dialog through its own waiting entry and keeps what it resolves to.
    TeslaLoginPromptDialog* show(std::optional<int> count) {
        // Both are reset so that an earlier prompt's answer cannot pass for this one's. Together
        // they tell three cases apart: finished false means show() still waits, finished true with
        // resolved empty means the prompt was dismissed, and finished true with a value means it
        // was answered.
        resolved.reset();
        finished = false;
        // The coroutine takes the fixture and the count as parameters, which are copied into its
        // frame. Captures would live in the lambda object, a temporary that is gone at the end of
        // this statement while the coroutine still waits for the dialog.
        async::fireAndForget(
            [](TeslaWidgetsTest* self, std::optional<int> n) -> QCoro::Task<void> {
                self->resolved = co_await TeslaLoginPromptDialog::show(nullptr, n);
                self->finished = true;
            }(this, count),
            QStringLiteral("dialog"));
        // The prompt opens only after the store has said where the token goes, so events must run
        // first. The result is null when that answer is still held back.
        drainEvents();
        return openDialog();
    }

    // The store and the host are declared before scope because members are initialised in that
    // order and scope's overrides take both pointers. The tests keep their own hold on them to
    // script answers and to look at what was stored.
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    state::ProviderScope scope;
    std::optional<TeslaLoginDialogResult> resolved;
    bool finished = false;
};

// Walks one prompt through its bodies in order: signed out, working, error, working again, closed.
// The host's scripted results move it on, and it must give loggedIn only at the end, not after the
// failed attempt.
TEST_F(TeslaWidgetsTest, SignInFromTheDialogWithAFailureAndATryAgain) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginPromptDialog* dialog = show(3);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->width(), TeslaLoginPromptDialog::kWidth);
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitle());
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginPromptEncrypted(3)));
    auto* signIn = find(dialog, "teslaLoginSignIn");
    ASSERT_NE(signIn, nullptr);
    EXPECT_EQ(signIn->text(), m.teslaLoginButton());
    EXPECT_TRUE(signIn->hasFocus());
    // Focus starts on the sign-in button, so going back one step must land on Later and going
    // forward must return. Enter is then sent to whichever widget has the focus, which proves that
    // the focus really came back and not just that a default button exists.
    QTest::keyClick(dialog, Qt::Key_Backtab);
    EXPECT_TRUE(find(dialog, "teslaLoginLater")->hasFocus()) << "Tab moves between the two buttons";
    QTest::keyClick(dialog, Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(host->runs, 1) << "Enter on the sign-in button starts the sign-in";
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());
    EXPECT_EQ(find(dialog, "teslaLoginSignIn"), nullptr) << "no button while the window is open";
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginWorking()));

    // The host's error text must reach the label unchanged. The prompt stays open on a failure,
    // and its button now offers another try.
    host->finish(TeslaLoginResult::error(QStringLiteral("net::ERR_CONNECTION_REFUSED")));
    drainEvents();
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleError());
    ASSERT_NE(find<QLabel>(dialog, "teslaLoginError"), nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginError")->text(), QStringLiteral("net::ERR_CONNECTION_REFUSED"));
    EXPECT_EQ(find(dialog, "teslaLoginSignIn")->text(), m.commonTryAgain());

    // The button is looked up again instead of using the pointer from above, because it was absent
    // while the sign-in ran.
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginError"), nullptr) << "a new attempt clears the error";
    host->finish(TeslaLoginResult::success(fresh("a.b.c")));
    drainEvents();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(resolved->loggedIn);
    EXPECT_EQ(openDialog(), nullptr);
}

// A sign-in that cannot finish (no network) can be given up from the prompt by its Cancel, which closes
// the sign-in window. Escape only dismisses the prompt: the sign-in goes on and still signs the user in.
TEST_F(TeslaWidgetsTest, AWaitingSignInCanBeGivenUpFromThePrompt) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginPromptDialog* dialog = show(std::nullopt);
    ASSERT_NE(dialog, nullptr);
    // This starts the first of two attempts in the same prompt. The first is ended by Cancel, the
    // second is left running while the prompt is dismissed.
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());
    QPushButton* cancel = find(dialog, "teslaLoginCancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->accessibleName(), m.commonCancel());
    EXPECT_FALSE(cancel->isDefault()) << "Enter does not give up by accident";
    QTest::mouseClick(cancel, Qt::LeftButton);
    drainEvents();
    // The scripted cancelCapture() counts the call and ends the run with a cancelled result, so
    // the login comes to its end and the state can return to loggedOut.
    EXPECT_EQ(host->cancels, 1);
    EXPECT_EQ(auth().state().status, TeslaAuthStatus::loggedOut);
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitle()) << "back to the signed-out body";
    EXPECT_NE(find(dialog, "teslaLoginSignIn"), nullptr);

    // The second attempt shows the difference between leaving the prompt and giving up: Escape
    // ends show() without a result, the cancel count stays at 1 and the controller stays in
    // loggingIn.
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(auth().state().status, TeslaAuthStatus::loggingIn);
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resolved.has_value());
    EXPECT_EQ(openDialog(), nullptr);
    EXPECT_EQ(host->cancels, 1) << "the sign-in window stays open";
    EXPECT_EQ(auth().state().status, TeslaAuthStatus::loggingIn);
    // The run started by the prompt is still waiting on the host, so a result given after the
    // prompt has gone must still complete it.
    host->finish(TeslaLoginResult::success(fresh("a.b.c")));
    drainEvents();
    EXPECT_TRUE(auth().state().isLoggedIn()) << "the sign-in finished after the prompt went";
    // Being signed in and having the token saved are checked apart: first the state, then, after
    // another drain, what the store holds.
    drainEvents();
    ASSERT_TRUE(store->held.has_value());
    EXPECT_EQ(store->held->jwt(), QStringLiteral("a.b.c"));
}

// The prompt says which store holds the token: on Linux the Secret Service, and where there is none
// (or it refused the token) this run's memory, before the sign-in and once signed in.
TEST_F(TeslaWidgetsTest, ThePromptSaysWhereTheTokenIsKept) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginPromptDialog* dialog = show(std::nullopt);
    ASSERT_NE(dialog, nullptr);
    // Which text is right depends on the platform the test is built for. The label texts are
    // joined with a space below, so the search for a store's name covers the whole prompt and not
    // one particular label.
    const QStringList shown = texts(dialog);
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    EXPECT_TRUE(shown.contains(m.teslaLoginExplainP2()));
#else
    EXPECT_TRUE(shown.contains(m.teslaLoginExplainP2Linux()));
    EXPECT_FALSE(shown.join(' ').contains(QStringLiteral("Keychain")));
    EXPECT_TRUE(shown.join(' ').contains(QStringLiteral("Secret Service")));
#endif
    dialog->reject();
    drainEvents();

    for (const TeslaTokenStorage kept : {TeslaTokenStorage::credentialStore, TeslaTokenStorage::memory}) {
        SCOPED_TRACE(static_cast<int>(kept));
        store->kept = kept;
        // The provider is invalidated after each change to store->kept, so the next prompt rests
        // on a new answer from the store and not on the earlier one.
        scope.container().invalidate(teslaTokenStorageProvider);
        dialog = show(std::nullopt);
        ASSERT_NE(dialog, nullptr);
        drainEvents();
        auto* where = find<QLabel>(dialog, "teslaLoginTokenStorage");
        ASSERT_NE(where, nullptr);
        // The memory text is the same on every platform and can be compared directly. The
        // credential store's wording differs by platform, so in that case it is enough that the
        // label does not claim memory.
        if (kept == TeslaTokenStorage::memory)
            EXPECT_EQ(where->text(), m.teslaLoginExplainP2Memory());
        else
            EXPECT_NE(where->text(), m.teslaLoginExplainP2Memory());
        // The same label has two jobs: before the sign-in it says where the token would go,
        // afterwards where it went. Each pass therefore signs in and opens the prompt a second
        // time.
        QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
        drainEvents();
        host->finish(TeslaLoginResult::success(fresh("a.b.c")));
        drainEvents();
        // The dialog closes on a sign-in it started; opened again it says where the token went.
        dialog = show(std::nullopt);
        ASSERT_NE(dialog, nullptr);
        drainEvents();
        where = find<QLabel>(dialog, "teslaLoginTokenStorage");
        ASSERT_NE(where, nullptr);
        EXPECT_EQ(where->text(), kept == TeslaTokenStorage::memory ? m.teslaLoginTokenInMemory()
                                                                   : m.teslaLoginTokenInKeyring());
        dialog->reject();
        // Without this the second pass would start signed in, and the signed-in prompt has no
        // sign-in button to click.
        auth().invalidate();
        drainEvents();
    }
}

// The prompt opens once the store has said where the token would go; a store that cannot say, or has not
// said yet, never lets the prompt promise a keyring.
TEST_F(TeslaWidgetsTest, ThePromptAsksTheStoreBeforeItOpens) {
    const AppLocalizations& m = AppLocalizations::of();
    // With holdStorage set, storage() parks on a gate until releaseStorage() opens it. The
    // provider is invalidated after both settings are made, so the question is asked under them.
    store->holdStorage = true;
    store->kept = TeslaTokenStorage::memory;
    scope.container().invalidate(teslaTokenStorageProvider);
    // show() returns null here, but its coroutine goes on waiting. That is why the prompt is
    // fetched with openDialog() after the release and show() is not called again, which would
    // start a second prompt.
    EXPECT_EQ(show(std::nullopt), nullptr) << "no prompt before the store answered";
    store->releaseStorage();
    drainEvents();
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(find<QLabel>(dialog, "teslaLoginTokenStorage"), nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginTokenStorage")->text(), m.teslaLoginExplainP2Memory());
    dialog->reject();
    drainEvents();

    // holdStorage has to go first, or storage() would wait at the gate and never reach the
    // failure. It throws before it reads kept, so the memory text checked below comes from how the
    // failure is handled, not from kept still being memory.
    store->holdStorage = false;
    store->failStorage = true;
    scope.container().invalidate(teslaTokenStorageProvider);
    dialog = show(std::nullopt);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginTokenStorage")->text(), m.teslaLoginExplainP2Memory())
        << "a store that cannot say keeps nothing past the run";
    dialog->reject();
    drainEvents();
}

// While the sign-in window says its page cannot be reached, the prompt shows that instead of waiting; its
// Cancel then ends the sign-in and says so.
TEST_F(TeslaWidgetsTest, AnUnreachablePageStopsTheWaitingAndCancelSaysSo) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginPromptDialog* dialog = show(std::nullopt);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    // Looks for a spinner that would show within the dialog, so one left in a hidden part does not
    // count as waiting.
    auto spinning = [&] {
        for (auto* spinner : dialog->findChildren<CircularSpinner*>())
            if (spinner->isVisibleTo(dialog)) return true;
        return false;
    };
    ASSERT_TRUE(spinning());
    // The listener is stored by setNoticeListener(). This is an ASSERT because calling an empty
    // std::function in the next line would throw.
    ASSERT_TRUE(host->notice) << "the sign-in listens to its window";
    // A notice is not a result: the host's pending run is untouched, so the sign-in goes on while
    // the prompt shows the text. That is why Cancel must still be there, and why an empty notice
    // can bring the waiting back.
    host->notice(m.teslaLoginPageUnreachable());
    drainEvents();
    EXPECT_FALSE(spinning());
    EXPECT_NE(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());
    EXPECT_FALSE(texts(dialog).contains(m.teslaLoginWorking()));
    ASSERT_NE(find<QLabel>(dialog, "teslaLoginError"), nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginError")->text(), m.teslaLoginPageUnreachable());
    ASSERT_NE(find(dialog, "teslaLoginCancel"), nullptr) << "the sign-in can still be given up";
    host->notice(std::nullopt);
    drainEvents();
    EXPECT_TRUE(spinning()) << "the page is back: waiting again";
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());

    // This Cancel and the closed window further down hand the login the same cancelled() result,
    // once through cancelCapture() and once through finish() directly. The prompt must tell them
    // apart by who asked: only its own Cancel may bring up the notice, and the new attempt must
    // also clear the earlier one.
    QTest::mouseClick(find(dialog, "teslaLoginCancel"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(auth().state().status, TeslaAuthStatus::loggedOut);
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginCancelledNotice())) << "the prompt says what happened";
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    host->finish(TeslaLoginResult::cancelled());
    drainEvents();
    EXPECT_FALSE(texts(dialog).contains(m.teslaLoginCancelledNotice()))
        << "a window the user closed is not the prompt's Cancel";
    dialog->reject();
    drainEvents();
}

// Three ways out without signing in, and they do not answer alike: Later gives a result with
// loggedIn false, Escape and deletion give none. A count of 0 is treated like no count at all, so
// neither shows the count label.
TEST_F(TeslaWidgetsTest, LaterEscapeAndACountOfZero) {
    TeslaLoginPromptDialog* dialog = show(0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginCount"), nullptr);
    QTest::mouseClick(find(dialog, "teslaLoginLater"), Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_FALSE(resolved->loggedIn);

    dialog = show(std::nullopt);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginCount"), nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resolved.has_value()) << "Escape gives no result";
    // Neither Later nor Escape may have opened the sign-in window.
    EXPECT_EQ(host->runs, 0);

    dialog = show(2);
    ASSERT_NE(dialog, nullptr);
    // show()'s coroutine is waiting on this dialog. It must resume when the dialog is destroyed,
    // or finished would stay false and the caller would wait for good.
    delete dialog;
    drainEvents();
    EXPECT_TRUE(finished) << "a dialog that goes away with its window still answers";
    EXPECT_FALSE(resolved.has_value());
}

TEST_F(TeslaWidgetsTest, SignedInShowsTheRemainingTimeAndClosingTheWindowReturnsToIt) {
    const AppLocalizations& m = AppLocalizations::of();
    // The token lasts 7 × 3600 + 5 × 60 + 30 = 25530 seconds. The label leaves out the seconds, so
    // the last 30 give the test time to reach the check while it still reads \"7h 5m\"; without
    // them it could already read 4 minutes.
    signIn(fresh("a.b.c", 7 * 3600 + 5 * 60 + 30));
    TeslaLoginPromptDialog* dialog = show(5);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleLoggedIn());
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginLoggedInBody(QStringLiteral("7h 5m"))));
    EXPECT_EQ(find(dialog, "teslaLoginSignIn"), nullptr);
    EXPECT_EQ(find(dialog, "teslaLoginLater"), nullptr);

    // A new sign-in from elsewhere whose window is closed comes back to the earlier sign-in.
    auto again = async::SharedFuture<bool>(auth().login());
    drainEvents();
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());
    // The window is closed while an earlier token is still good, so the result must lead back to
    // the signed-in body and not to the signed-out one.
    host->finish(TeslaLoginResult::cancelled());
    runToEnd(again.get());
    drainEvents();
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleLoggedIn());
    // The key goes to the dialog itself and not to a button, so this checks that the dialog passes
    // Enter on to Done.
    QTest::keyClick(dialog, Qt::Key_Return);
    drainEvents();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(resolved->loggedIn) << "Enter presses Done";
}

TEST_F(TeslaWidgetsTest, ChipMenuLogsOutAndEverythingFollows) {
    const AppLocalizations& m = AppLocalizations::of();
    // This plain widget owns the title and the chip and deletes them at the end of the test. It
    // has nothing to do with the fixture's host, the scripted sign-in window.
    QWidget host1;
    auto* title = new TeslaSidebarTitle(&host1);
    auto* chip = new TeslaLoginStatusChip(&host1);
    host1.show();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(title->text(), m.sidebarTeslaSection());
    // Signed out, the chip has no menu, so a press can open the sign-in dialog. Once signed in it
    // carries the menu and the same key opens that instead.
    EXPECT_EQ(chip->menu(), nullptr);
    EXPECT_EQ(chip->accessibleName(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(chip)->role(), QAccessible::Button);

    chip->setFocus();
    QTest::keyClick(chip, Qt::Key_Space);
    drainEvents();
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr) << "the signed-out chip opens the sign-in dialog";
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginCount"), nullptr);

    // The sign-in comes from the controller and not from the open prompt. The prompt therefore
    // stays open and has to follow the state, as do the chip and the title. 59 × 60 + 30 seconds
    // reads \"59m\" with half a minute to spare.
    signIn(fresh("a.b.c", 59 * 60 + 30));
    drainEvents();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedIn(QStringLiteral("59m")));
    EXPECT_EQ(title->text(), m.sidebarTeslaAuthenticated());
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleLoggedIn());
    ASSERT_EQ(chip->menu(), chip->signedInMenu());
    const QList<QAction*> entries = chip->signedInMenu()->actions();
    // The entries' data strings are checked as well as their texts, because the texts change with
    // the language.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), m.commonOpen());
    EXPECT_EQ(entries[0]->data().toString(), QStringLiteral("view"));
    EXPECT_EQ(entries[1]->text(), m.teslaLoginLogOut());
    EXPECT_EQ(entries[1]->data().toString(), QStringLiteral("logout"));

    // The menu opens from the keyboard and Log out is its second entry.
    QTimer::singleShot(0, [menu = chip->signedInMenu()] {
        // The first Down selects Open, the second Log out, and Return triggers it. The timer is
        // set before Space is pressed below, so the keys reach the menu even if opening it holds
        // up that call until the menu closes.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QTest::keyClick(chip, Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(title->text(), m.sidebarTeslaSection());
    // The prompt opened at the start is still up and must return to its signed-out body too.
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitle());
    drainEvents();
    EXPECT_FALSE(store->held.has_value()) << "logging out clears the stored token";
}

TEST_F(TeslaWidgetsTest, TheChipCountsDownAndTurnsSignedOutAtExpiry) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginStatusChip chip;
    // 60000 ms is one minute, the smallest step the chip's text shows. The timer runs from the
    // start, even while signed out.
    EXPECT_EQ(chip.expiryTimer()->interval(), 60000);
    EXPECT_TRUE(chip.expiryTimer()->isActive());
    // With 1500 ms left the chip must read \"<1m\" and not zero minutes. The sign-in and the next
    // check have to be done within that time.
    signIn(TeslaToken("a.b.c", QDateTime::currentDateTimeUtc().addMSecs(1500)));
    EXPECT_EQ(chip.text(), m.teslaLoginChipLoggedIn(QStringLiteral("<1m")));
    // 1600 ms is just past the token's 1500. The chip's own timer would fire only after a minute,
    // so its timeout signal is raised by hand in the next line.
    QTest::qWait(1600);
    QMetaObject::invokeMethod(chip.expiryTimer(), "timeout");
    EXPECT_EQ(chip.text(), m.teslaLoginChipLoggedOut());
    // The tick has to change more than the chip's text: the shared state itself must now be signed
    // out.
    EXPECT_EQ(scope.container().read(teslaAuthProvider).status, TeslaAuthStatus::loggedOut);
}

// A signed-out user who looks at a project with encrypted clips is asked once per project and run.
TEST_F(TeslaWidgetsTest, TheAutomaticPromptAsksOncePerProject) {
    const AppLocalizations& m = AppLocalizations::of();
    // These numbers, given out by the overridden count provider, decide whether a prompt appears.
    // A project that is not listed would count as 0.
    QMap<QString, qint32> undecrypted{{"enc", 3}, {"plain", 0}, {"beside", 2}};
    state::ProviderScope inner({teslaTokenStoreProvider.overrideWithValue(store),
                                teslaLoginWebViewHostProvider.overrideWithValue(host),
                                encryptedUndecryptedCountProvider.overrideWith(
                                    [undecrypted](state::Ref, QString id) -> QCoro::Task<qint32> {
                                        co_return undecrypted.value(id);
                                    })});
    auto& app = state::notifierOf(inner.container(), appStateProvider);
    QWidget home;
    auto* prompt = new TeslaLoginAutoPrompt(&home);
    home.show();
    auto open = [&](const QString& id) {
        // Follows the order of a real scan: the project opens, processing starts, clips arrive,
        // processing ends. The check in the middle makes sure that a project with a count above 0
        // does not prompt too early.
        app.openProject(Project::create(id, id, "/images/" + id + ".img"));
        app.startProcessing(0, QString());
        drainEvents();
        EXPECT_EQ(openDialog(), nullptr) << "nothing while the scan pipeline runs";
        RecoveredClip clip;
        clip.id = id + "-1";
        clip.encrypted = true;
        app.setRecoveredClips({clip});
        app.finishProcessing();
        // Between the end of processing and the prompt lie the count query and the question to the
        // store about where it keeps tokens, both asynchronous, hence more than one drain.
        drainEvents();
        drainEvents();
    };

    // The clip in this project carries the encrypted flag like the others, yet its count is 0, so
    // the test shows that the count decides and not the flag.
    open("plain");
    EXPECT_EQ(openDialog(), nullptr) << "a project with no encrypted clips never prompts";

    open("enc");
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(prompt->dialogOpen());
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginPromptEncrypted(3)));
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_FALSE(prompt->dialogOpen());
    EXPECT_EQ(openDialog(), nullptr);

    // Closing and opening again runs the whole sequence a second time with the same id, so only
    // the memory of promptedProjects() can hold the prompt back.
    app.closeProject();
    open("enc");
    EXPECT_EQ(openDialog(), nullptr) << "not asked again for the same project in this run";
    // \"plain\" is not in the set although it was opened first: a project is recorded when it is
    // asked about, not when it is looked at.
    EXPECT_EQ(prompt->promptedProjects(), QSet<QString>{QStringLiteral("enc")});

    // A click beside the prompt, on the window behind it, dismisses it.
    app.closeProject();
    open("beside");
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The widget behind an earlier prompt can still exist while it waits for its deletion, so the
    // visible one is picked and not the first one found.
    QWidget* outside = nullptr;
    for (QWidget* w : home.findChildren<QWidget*>(QStringLiteral("teslaLoginOutside")))
        if (w->isVisible()) outside = w;
    ASSERT_NE(outside, nullptr);
    QTest::mouseClick(outside, Qt::LeftButton, {}, QPoint(5, 5));
    drainEvents();
    EXPECT_EQ(openDialog(), nullptr);
    EXPECT_FALSE(prompt->dialogOpen());
}

// The sign-in dialog over a window: a click beside it dismisses it with no result.
TEST_F(TeslaWidgetsTest, AClickBesideTheDialogDismissesIt) {
    QWidget window;
    window.resize(900, 700);
    window.show();
    // The position and size of the window are settled only once it is on the screen, and the
    // checks below rest on them.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Like the fixture's show(), but with a window as context, which is what gives the prompt an
    // area beside it to click. The answer goes through pointers passed as parameters, as the
    // lambda object is gone before the dialog closes.
    async::fireAndForget(
        [](std::optional<TeslaLoginDialogResult>* answer, bool* done, QWidget* context) -> QCoro::Task<void> {
            *answer = co_await TeslaLoginPromptDialog::show(context, 2);
            *done = true;
        }(&resolved, &finished, &window),
        QStringLiteral("dialog"));
    drainEvents();
    ASSERT_NE(openDialog(), nullptr);
    auto* outside = window.findChild<QWidget*>(QStringLiteral("teslaLoginOutside"));
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(outside->geometry(), window.rect()) << "the whole window behind the dialog";
    // The point lies inside the 900 × 700 window, 50 pixels above its lower edge.
    QTest::mouseClick(outside, Qt::LeftButton, {}, QPoint(450, 650));
    drainEvents();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resolved.has_value()) << "dismissed, not answered";
    EXPECT_EQ(openDialog(), nullptr);
    // A deferred deletion waits until control returns to an event loop, which does not happen
    // inside a test body. Sending these events by hand lets the next line see whether the widget
    // was really given up for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("teslaLoginOutside")), nullptr);
}

// Like every dialog, the prompt dims the window behind it and stays centred over it whatever body it
// shows; a click beside it while the sign-in runs dismisses the prompt and leaves the sign-in running.
TEST_F(TeslaWidgetsTest, ThePromptIsDimmedCentredAndItsDismissalLeavesTheSignInRunning) {
    QWidget window;
    // The window paints its own background, so the pixel sampled below has a defined colour to
    // compare before, during and after the prompt.
    window.setAutoFillBackground(true);
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The pixel at (20, 20) lies near a corner, away from the centred prompt, so it shows only the
    // window and whatever is laid over it.
    const QColor plain = window.grab().toImage().pixelColor(20, 20);
    async::fireAndForget(
        [](std::optional<TeslaLoginDialogResult>* answer, bool* done, QWidget* context) -> QCoro::Task<void> {
            *answer = co_await TeslaLoginPromptDialog::show(context, 2);
            *done = true;
        }(&resolved, &finished, &window),
        QStringLiteral("dialog"));
    drainEvents();
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    const QColor dimmed = window.grab().toImage().pixelColor(20, 20);
    // Lightness runs from 0 to 255. The fall must be more than 30 steps, so a faint change of
    // shade does not pass.
    EXPECT_LT(dimmed.lightness(), plain.lightness() - 30) << "the window behind is dimmed";
    const QPoint centre = window.mapToGlobal(window.rect().center());
    // Compares global positions, since the prompt is a window of its own. For 1280 × 800 the
    // window's centre is at (639, 399) within it; 2 pixels per axis are allowed for rounding when
    // sizes are odd or even.
    auto expectCentred = [&](const char* body) {
        const QPoint off = dialog->frameGeometry().center() - centre;
        EXPECT_LE(std::abs(off.x()), 2) << body;
        EXPECT_LE(std::abs(off.y()), 2) << body;
    };
    expectCentred("signed-out body");
    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(auth().state().status, TeslaAuthStatus::loggingIn);
    // Checked again because the working body can have another size than the signed-out one, and a
    // prompt that only grew from its corner would drift off centre.
    expectCentred("working body");
    window.resize(1024, 700);
    drainEvents();
    // manhattanLength() adds both axes: an offset of (1, 2) gives 3 and passes, (2, 2) gives 4 and
    // fails.
    const QPoint moved = window.mapToGlobal(window.rect().center()) - dialog->frameGeometry().center();
    EXPECT_LE(moved.manhattanLength(), 3) << "centred again when the window changes its size";

    auto* outside = window.findChild<QWidget*>(QStringLiteral("teslaLoginOutside"));
    ASSERT_NE(outside, nullptr);
    QTest::mouseClick(outside, Qt::LeftButton, {}, QPoint(10, 10));
    drainEvents();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resolved.has_value());
    EXPECT_EQ(host->cancels, 0) << "the sign-in window stays open";
    EXPECT_EQ(auth().state().status, TeslaAuthStatus::loggingIn);
    host->finish(TeslaLoginResult::success(fresh("a.b.c")));
    drainEvents();
    EXPECT_TRUE(auth().state().isLoggedIn());
    // The dim is removed by a deferred deletion, which has to be carried out before the pixel can
    // be compared. The colour must then match exactly, not just be lighter.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.grab().toImage().pixelColor(20, 20), plain) << "the dim goes with the prompt";
}

// The home screen keeps the processing screen up while a signed-in user's encrypted clips wait for an
// assessment that has not settled; with nothing for a run to do the project settles and the grid shows.
TEST_F(TeslaWidgetsTest, TheHomeScreenWaitsForTheAssessmentOfEncryptedClips) {
    // Holds back the count for the project \"loading\", so that its assessment cannot settle by
    // itself. The override keeps a copy, and copies share one result, so completing it at the end
    // of the test also ends the query.
    async::Completer<qint32> neverLoaded;
    state::ProviderScope inner({teslaTokenStoreProvider.overrideWithValue(store),
                                teslaLoginWebViewHostProvider.overrideWithValue(host),
                                encryptedUnpreviewedCountProvider.overrideWith(
                                    [neverLoaded](state::Ref, QString id) -> QCoro::Task<qint32> {
                                        // Every other project gets 0, which means there is nothing
                                        // for a run to do.
                                        if (id == QLatin1String("loading"))
                                            co_return co_await neverLoaded.future();
                                        co_return 0;
                                    })});
    auto& container = inner.container();
    auto& app = state::notifierOf(container, appStateProvider);
    auto& account = state::notifierOf(container, teslaAuthProvider);
    // This container has its own controller, which the fixture's constructor did not wait for.
    runToEnd(account.restored().get());
    HomeScreen home;
    home.resize(1280, 800);
    home.show();
    // Opens a project whose one clip is encrypted and has the given assessment. No scan is started
    // here, so a processing screen can come only from the wait for the assessment.
    auto openWith = [&](const QString& id, const QString& assessment) {
        app.openProject(Project::create(id, id, "/images/" + id + ".img"));
        RecoveredClip clip;
        clip.id = id + "-1";
        clip.encrypted = true;
        clip.assessment = assessment;
        app.setRecoveredClips({clip});
        drainEvents();
        drainEvents();
    };
    // One row gives the account's state, the project and its clip's assessment, then the screen
    // expected and whether the project should be settled afterwards.
    struct Case {
        bool signedIn;
        QString project, assessment;
        MainContentKind shown;
        bool settled;
    };
    // Each row changes one condition. Signed out, nothing is waited for; signed in with a pending
    // clip, the processing screen stays; an assessed clip shows the grid though the project is
    // unsettled; a count of 0 settles the project. The signed-out row must come first, as the
    // sign-in made for a later row is never undone.
    const Case cases[] = {
        {false, "loading", "pending", MainContentKind::clipsGrid, false},
        {true, "loading", "pending", MainContentKind::processing, false},
        {true, "loading", "intact", MainContentKind::clipsGrid, false},
        {true, "nothing-to-do", "key_unavailable", MainContentKind::clipsGrid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.project + " " + c.assessment + (c.signedIn ? " signed in" : "")).toStdString());
        if (c.signedIn && !account.state().isLoggedIn()) {
            auto login = async::SharedFuture<bool>(account.login());
            drainEvents();
            host->finish(TeslaLoginResult::success(fresh("a.b.c")));
            ASSERT_TRUE(runToEnd(login.get()));
        }
        openWith(c.project, c.assessment);
        EXPECT_EQ(home.currentKind(), c.shown);
        EXPECT_EQ(container.read(assessmentSettledProvider).contains(c.project), c.settled);
        // Closing between rows makes the next row open its project anew, even where the id is the
        // same.
        app.closeProject();
    }
    // Settling lets the grid through.
    openWith("loading", "pending");
    ASSERT_EQ(home.currentKind(), MainContentKind::processing);
    // The count is still held back here, so the settled mark alone must be enough to let the grid
    // through.
    state::notifierOf(container, assessmentSettledProvider).markSettled("loading");
    drainEvents();
    EXPECT_EQ(home.currentKind(), MainContentKind::clipsGrid);
    // The count held back answers at last, so its query ends before its scope goes.
    neverLoaded.complete(0);
    drainEvents();
}

// The decrypt's progress dialog: the activity follows the progress; Cancel, Escape and a click beside it
// never close it, and the first two ask the decrypt to stop exactly once.
TEST_F(TeslaWidgetsTest, TheDecryptProgressDialogCancelsOnceAndStaysUntilTheExportEnds) {
    const AppLocalizations& m = AppLocalizations::of();
    // Each case is one way to ask for the cancel. All of them run against a new window and dialog
    // and must have the same effect.
    struct Case {
        const char* name;
        std::function<void(DecryptProgressDialog*)> act;
    };
    const Case cases[] = {
        {"the Cancel button",
         [](DecryptProgressDialog* d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }},
        {"Escape",
         [](DecryptProgressDialog*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"Tab to Cancel and Space",
         [](DecryptProgressDialog* d) {
             // Cancel already has the focus when the dialog opens, and Tab must bring it back
             // there and not to the window behind. Space then presses it.
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
             EXPECT_EQ(QApplication::focusWidget(), d->cancelButton());
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(1280, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto progress = std::make_shared<MixedExportProgress>(3, 1, QStringList{"e1", "e2", "e3", "p1"});
        int cancels = 0;
        // The callback only counts. The dialog reports the wish to cancel and does not end
        // anything itself, so the test plays the export and closes it later with done().
        auto* dialog = new DecryptProgressDialog(
            &window, progress, "p", [&] { ++cancels; }, [](const QString&) { return std::nullopt; });
        dialog->open();
        drainEvents();
        EXPECT_EQ(dialog->activityLabel()->text(), m.batchDecryptWorking());
        EXPECT_EQ(dialog->accessibleName(), m.batchDecryptWorking());
        EXPECT_EQ(dialog->cancelButton()->accessibleName(), m.commonCancel());
        EXPECT_EQ(QApplication::focusWidget(), dialog->cancelButton());

        progress->updateEncrypted({1, 0, 0, ExportActivity::identifyingCameras});
        drainEvents();
        EXPECT_EQ(dialog->activityLabel()->text(), m.classificationTitle());
        // The click goes to the dialog widget near its own corner, the area outside its content.
        // It must neither close the dialog nor count as a cancel.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
        drainEvents();
        EXPECT_FALSE(dialog->isClosed()) << "a click beside it does not hide a decrypt that goes on";
        EXPECT_EQ(cancels, 0);

        c.act(dialog);
        drainEvents();
        EXPECT_EQ(cancels, 1);
        EXPECT_FALSE(dialog->isClosed());
        // The disabled button with its new name shows that the request was taken, while the
        // activity label still tells what the work is doing.
        EXPECT_FALSE(dialog->cancelButton()->isEnabled());
        EXPECT_EQ(dialog->cancelButton()->accessibleName(), m.commonCancelling());
        EXPECT_EQ(dialog->activityLabel()->text(), m.classificationTitle())
            << "the work goes on until it stops";
        // Tries both ways again after the cancel. The count must stay at 1, or the export would be
        // told to stop twice.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(cancels, 1) << "asked once";
        // Disabling the focused button takes the focus from it. It must stay within the dialog, or
        // the following keys would go to the window behind.
        EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()) ||
                    QApplication::focusWidget() == dialog);

        // Progress that arrives after the cancel must still change the label and must not enable
        // the button again.
        progress->updateEncrypted({2, 0, 1, ExportActivity::savingEventDetails});
        drainEvents();
        EXPECT_EQ(dialog->activityLabel()->text(), m.exportSavingEventDetails());
        EXPECT_FALSE(dialog->cancelButton()->isEnabled());
        // The end of the export closes the dialog, here by calling done() as its owner would. No
        // step before this one closed it.
        dialog->done(OverlayDialog::accepted);
        drainEvents();
        EXPECT_TRUE(dialog->isClosed());
    }
}

// Takes two pictures, before and after the cancel, for each of two languages and two themes, eight
// in all. A tag such as \"de_dark\" keeps the file names apart.
TEST_F(TeslaWidgetsTest, DecryptProgressScreenshots) {
    const QString out = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/tesla");
    QDir().mkpath(out);
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            applyTheme(brightness);
            const QString tag = locale + (brightness == Brightness::dark ? "_dark" : "_light");
            QWidget window;
            window.setObjectName(QStringLiteral("screenshotWindow"));
            window.setAutoFillBackground(true);
            window.resize(1280, 800);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            auto progress = std::make_shared<MixedExportProgress>(12, 3, QStringList{});
            auto* dialog = new DecryptProgressDialog(
                &window, progress, "p", [] {}, [](const QString&) { return std::nullopt; });
            dialog->open();
            progress->updateEncrypted({5, 1, 0, ExportActivity::readingSelected});
            drainEvents();
            window.grab().save(out + "/decrypt_progress_" + tag + ".png");
            // Escape here only puts the dialog into its cancelling state for the second picture;
            // done() is still needed to close it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            drainEvents();
            window.grab().save(out + "/decrypt_progress_cancelling_" + tag + ".png");
            dialog->done(OverlayDialog::accepted);
        }
    }
    // The loops end on German and dark, and both settings are shared by the whole application, so
    // they are put back.
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    applyTheme(Brightness::light);
}

// A listing that records what it was asked and answers with no clips.
class RecordingLiveScans : public LiveDecryptScanService {
  public:
    // The prefix in the log tells which of the two listings was asked, so one comparison checks
    // both the kind of source and its path.
    QCoro::Task<QList<RecoveredClip>> scanMountedDrive(QString path, QString) const override {
        asked << "drive:" + path;
        co_return QList<RecoveredClip>{};
    }
    QCoro::Task<QList<RecoveredClip>> scanImageLiveClips(QString path, QString) const override {
        asked << "image:" + path;
        co_return QList<RecoveredClip>{};
    }
    // Mutable because both methods are const and the provider hands the service out as a pointer
    // to const.
    mutable QStringList asked;
};

// Adds a second scope with scripted drives, file picker and live scans, and a visible window for
// the picker to open over. The store and host are those of the base fixture.
class DrivePickerTest : public TeslaWidgetsTest {
  protected:
    // The overrides capture this and read the fields when they are called, so a test can change
    // drives, failListing or picked between two listings without building the scope again.
    DrivePickerTest()
        : inner({teslaTokenStoreProvider.overrideWithValue(store),
                 teslaLoginWebViewHostProvider.overrideWithValue(host),
                 // A registry of its own, so that no other run sees these projects.
                 projectsProvider.overrideWith(
                     [this] { return std::make_shared<ProjectsNotifier>(mounts.filePath("registry")); }),
                 externalDrivesLoaderProvider.overrideWithValue(
                     std::function<QCoro::Task<QList<ExternalDrive>>()>(
                         [this]() -> QCoro::Task<QList<ExternalDrive>> {
                             // Counted before the failure, so an attempt that fails is counted as
                             // well.
                             ++listings;
                             if (failListing) throw std::runtime_error("udisks is not running");
                             // A copy: GCC 12 moves from a member named in co_return.
                             QList<ExternalDrive> listed = drives;
                             co_return listed;
                         })),
                 diskImagePickerProvider.overrideWithValue(
                     std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)>(
                         [this](QWidget*, QString title) -> QCoro::Task<std::optional<QString>> {
                             pickerTitle = title;
                             std::optional<QString> chosen = picked;
                             co_return chosen;
                         })),
                 liveDecryptScanServiceProvider.overrideWithValue(
                     std::shared_ptr<const LiveDecryptScanService>(scans))}) {
        window.resize(1280, 800);
        window.show();
    }
    // One stick with two partitions, with the recommended one deliberately second, so a picker
    // that kept the given order would show the wrong row first. The folders are really created
    // because the mount points have to exist. 56ull << 30 is 56 GiB, or 60129542144 bytes; the
    // suffix keeps the shift from overflowing an int.
    void setDrives() {
        ExternalDrive stick;
        stick.name = "SanDisk";
        ExternalPartition data, cam;
        data.label = "DATA";
        data.mountPoint = mounts.filePath("data");
        data.sizeBytes = 8ull << 30;
        cam.label = "TESLACAM";
        cam.mountPoint = mounts.filePath("cam");
        cam.sizeBytes = 56ull << 30;
        cam.isRecommended = true;
        QDir().mkpath(*data.mountPoint);
        QDir().mkpath(*cam.mountPoint);
        stick.partitions = {data, cam};
        drives = {stick};
    }
    // Gives the visible picker, or null when none is open. Tests use it to see whether a picker
    // has closed, as their own pointer to it may no longer be good by then.
    static DecryptDrivePickerDialog* picker() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<DecryptDrivePickerDialog*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
    // Walks all labels of that name and gives the one that would show, so a message in a hidden
    // part counts as none.
    static QLabel* message(QWidget* dialog) {
        for (auto* l : dialog->findChildren<QLabel*>(QStringLiteral("decryptPickerMessage")))
            if (l->isVisibleTo(dialog)) return l;
        return nullptr;
    }
    // The rows come in the order in which findChildren() meets them, and the tests take the first
    // as the top row.
    static QList<QRadioButton*> rows(QWidget* dialog) {
        QList<QRadioButton*> out;
        for (auto* r : dialog->findChildren<QRadioButton*>())
            if (r->isVisibleTo(dialog)) out << r;
        return out;
    }

    std::shared_ptr<RecordingLiveScans> scans = std::make_shared<RecordingLiveScans>();
    QList<ExternalDrive> drives;
    bool failListing = false;
    int listings = 0;
    std::optional<QString> picked;
    QString pickerTitle;
    QTemporaryDir mounts;
    // Declared after the fields its overrides use and before window. Destruction runs the other
    // way round: the window and its widgets go first, then the container, and the temporary folder
    // with the registry and mount points goes after both.
    state::ProviderScope inner;
    QWidget window;
};

// Follows the picker from its first listing to the project it opens: sorting and choice, a
// refresh, then the start from the keyboard.
TEST_F(DrivePickerTest, TheRecommendedPartitionIsChosenAndShowClipsStartsItsLiveDecrypt) {
    const AppLocalizations& m = AppLocalizations::of();
    setDrives();
    auto* dialog = DecryptDrivePickerDialog::show(&window);
    drainEvents();
    ASSERT_FALSE(dialog->isLoading());
    auto radios = rows(dialog);
    ASSERT_EQ(radios.size(), 2);
    EXPECT_EQ(radios[0]->accessibleName(), "TESLACAM") << "recommended first";
    EXPECT_TRUE(radios[0]->isChecked());
    // The description carries the mount point and the size, which tells two partitions with the
    // same label apart for someone who cannot see the row.
    EXPECT_EQ(radios[0]->accessibleDescription(),
              m.decryptDrivePickerMountedAt(mounts.filePath("cam")) + " • " + formatBytes(56ll << 30));
    auto* start = find(dialog, "decryptPickerStart");
    EXPECT_TRUE(start->isEnabled());
    for (const char* name : {"decryptPickerStart", "decryptPickerCancel", "decryptPickerRefresh",
                             "decryptPickerClose", "decryptPickerPickImage"})
        EXPECT_FALSE(find(dialog, name)->accessibleName().isEmpty()) << name;

    // Another choice, then a refresh drops it again.
    QTest::mouseClick(rows(dialog)[1], Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(dialog->selected().has_value());
    EXPECT_EQ(dialog->selected()->label, "DATA");
    QTest::mouseClick(find(dialog, "decryptPickerRefresh"), Qt::LeftButton);
    drainEvents();
    // Two listings: one on opening and one for the refresh. The choice goes back to the
    // recommended partition instead of keeping DATA.
    EXPECT_EQ(listings, 2);
    ASSERT_TRUE(dialog->selected().has_value());
    EXPECT_EQ(dialog->selected()->label, "TESLACAM");

    // Enter presses Show clips.
    QTest::keyClick(rows(dialog)[0], Qt::Key_Return);
    drainEvents();
    drainEvents();
    EXPECT_EQ(picker(), nullptr) << "the dialog closes";
    // Exactly one scan, on the chosen partition's mount point. This also shows that the earlier
    // choice of DATA did not start anything.
    EXPECT_EQ(scans->asked, QStringList{"drive:" + mounts.filePath("cam")});
    auto& app = state::notifierOf(inner.container(), appStateProvider);
    ASSERT_TRUE(app.state().selectedProject.has_value());
    EXPECT_EQ(app.state().selectedProject->name, m.decryptDrivePickerProjectName("TESLACAM"));
    EXPECT_EQ(app.state().selectedProject->source, ProjectSource::mountedDrive);
    // The recording service answers with no clips, and such a project must count as settled too,
    // or it would wait for an assessment that has nothing to do.
    EXPECT_TRUE(inner.container().read(assessmentSettledProvider).contains(app.state().selectedProject->id));
}

TEST_F(DrivePickerTest, ListingFailuresNoDrivesAndAnImageFile) {
    const AppLocalizations& m = AppLocalizations::of();
    // The listing throws, and the text of the exception must appear in the message. Start must
    // stay off, as there is nothing to choose.
    failListing = true;
    auto* dialog = DecryptDrivePickerDialog::show(&window);
    drainEvents();
    ASSERT_NE(message(dialog), nullptr);
    EXPECT_EQ(message(dialog)->text(), m.createImageEnumerateError("udisks is not running"));
    EXPECT_FALSE(find(dialog, "decryptPickerStart")->isEnabled());

    // drives is still empty, so the retry succeeds with nothing in it. That is a message of its
    // own and not the error from before.
    failListing = false;
    QTest::mouseClick(find(dialog, "decryptPickerRetry"), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(message(dialog), nullptr);
    EXPECT_EQ(message(dialog)->text(), m.decryptDrivePickerNoDrives());
    EXPECT_TRUE(rows(dialog).isEmpty());

    // A picked image starts at once, labelled with its file name.
    const QString image = mounts.filePath("car.img");
    // The file is empty but must exist, since its path is handed on as a real image. What the scan
    // makes of it does not matter, because the service only records the path.
    QFile(image).open(QIODevice::WriteOnly);
    picked = image;
    QTest::mouseClick(find(dialog, "decryptPickerPickImage"), Qt::LeftButton);
    drainEvents();
    drainEvents();
    EXPECT_EQ(pickerTitle, m.decryptDrivePickerImageDialogTitle());
    EXPECT_EQ(picker(), nullptr);
    // The scan of an image may start later than a few drains can cover, so the loop waits for it
    // for up to 10 seconds. If it never comes, the check below fails instead of the test hanging.
    QDeadlineTimer deadline(10000);
    while (scans->asked.isEmpty() && !deadline.hasExpired()) drainEvents();
    EXPECT_EQ(scans->asked, QStringList{"image:" + image});
    auto& app = state::notifierOf(inner.container(), appStateProvider);
    ASSERT_TRUE(app.state().selectedProject.has_value());
    EXPECT_EQ(app.state().selectedProject->name, m.decryptDrivePickerProjectName("car.img"));

    // Escape closes the picker without starting anything.
    auto* again = DecryptDrivePickerDialog::show(&window);
    drainEvents();
    QTest::keyClick(again, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(picker(), nullptr);
    // The one entry is the image from before; the picker closed with Escape added none.
    EXPECT_EQ(scans->asked.size(), 1);
}

// A listing that fails after one that found drives leaves nothing chosen: "Show clips" is off, by click
// and by Enter.
TEST_F(DrivePickerTest, AFailedRefreshDropsTheEarlierChoice) {
    setDrives();
    auto* dialog = DecryptDrivePickerDialog::show(&window);
    drainEvents();
    // The recommended partition is chosen without a click, so there is a choice to lose when the
    // next listing fails.
    ASSERT_TRUE(dialog->selected().has_value());
    auto* start = find(dialog, "decryptPickerStart");
    ASSERT_TRUE(start->isEnabled());

    failListing = true;
    QTest::mouseClick(find(dialog, "decryptPickerRefresh"), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(message(dialog), nullptr);
    EXPECT_EQ(message(dialog)->text(),
              AppLocalizations::of().createImageEnumerateError("udisks is not running"));
    EXPECT_FALSE(dialog->selected().has_value());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(rows(dialog).isEmpty());
    // Start is tried by mouse and by key although it is disabled. The key is sent straight to the
    // button, so it arrives there whether or not setFocus() had an effect.
    QTest::mouseClick(start, Qt::LeftButton);
    start->setFocus();
    QTest::keyClick(start, Qt::Key_Return);
    drainEvents();
    EXPECT_NE(picker(), nullptr) << "the dialog still stands";
    EXPECT_TRUE(scans->asked.isEmpty()) << "a live decrypt started on a drive the listing no longer shows";
}

// The project list's entry: signed out it asks for the sign-in first, and opens the picker only when that
// gave a token.
TEST_F(DrivePickerTest, TheProjectListsEntrySignsInFirst) {
    // The list belongs to the inner scope's container, so the sign-in must be made with that
    // container's controller and not with auth().
    auto& account = state::notifierOf(inner.container(), teslaAuthProvider);
    runToEnd(account.restored().get());
    auto* list = new ProjectListScreen(&window);
    list->resize(1000, 800);
    list->show();
    drainEvents();
    QPushButton* entry = list->batchDecryptButton();
    EXPECT_EQ(entry->accessibleName(), AppLocalizations::of().batchDecryptEntry());
    QTest::mouseClick(entry, Qt::LeftButton);
    drainEvents();
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Dismissing the prompt leaves the user signed out, and the entry must stop there and not go
    // on to the picker.
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(picker(), nullptr) << "no token, no picker";

    // Signs in through the controller and not through the prompt, so the second press tests the
    // other path: with a token there is no prompt and the picker opens at once.
    auto login = async::SharedFuture<bool>(account.login());
    drainEvents();
    host->finish(TeslaLoginResult::success(fresh("a.b.c")));
    ASSERT_TRUE(runToEnd(login.get()));
    entry->setFocus();
    QTest::keyClick(entry, Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(openDialog(), nullptr);
    ASSERT_NE(picker(), nullptr);
    picker()->reject();
    drainEvents();
}

// The header keeps the entry beside the titles when it has room, and below them, at the right, when not.
TEST_F(DrivePickerTest, TheProjectListsEntryMovesBelowTheTitlesWhenNarrow) {
    auto* list = new ProjectListScreen(&window);
    list->show();
    QPushButton* entry = list->batchDecryptButton();
    auto* title = list->findChild<QLabel*>(QStringLiteral("projectsTitle"));
    ASSERT_NE(title, nullptr);
    struct Case {
        int width;
        bool below;
    };
    // 599 and 600 are the two sides of the limit: at 600 the entry still fits beside the titles,
    // one pixel less moves it below. The order also has it go below and come back on the same
    // screen.
    for (const Case& c : {Case{1000, false}, Case{599, true}, Case{600, false}}) {
        list->resize(c.width, 700);
        drainEvents();
        const QRect button = entry->geometry();
        // Below means that the button's top edge is at or past the lower edge of the title.
        EXPECT_EQ(button.top() >= title->geometry().bottom(), c.below) << c.width;
        if (c.below) {
            EXPECT_EQ(button.right(), title->geometry().right()) << "right-aligned below: " << c.width;
        }
    }
}

// Three pictures per language and theme: the project list, the picker with drives and the picker
// without any.
TEST_F(DrivePickerTest, Screenshots) {
    const QString out = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/tesla");
    QDir().mkpath(out);
    setDrives();
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            applyTheme(brightness);
            const QString tag = locale + (brightness == Brightness::dark ? "_dark" : "_light");
            auto* list = new ProjectListScreen(&window);
            list->resize(1000, 800);
            list->show();
            drainEvents();
            list->grab().save(out + "/project_list_" + tag + ".png");
            // Each round builds its own screen under the new language and theme, so the old one is
            // removed before the picker opens over the same window.
            delete list;
            for (bool empty : {false, true}) {
                // The drives are kept aside for the empty picture and put back afterwards, so the
                // next round starts with the full list again.
                const auto kept = drives;
                if (empty) drives.clear();
                auto* dialog = DecryptDrivePickerDialog::show(&window);
                drainEvents();
                dialog->grab().save(out + (empty ? "/drive_picker_empty_" : "/drive_picker_") + tag + ".png");
                dialog->reject();
                drainEvents();
                drives = kept;
            }
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    applyTheme(Brightness::light);
}

// Pictures of the dialog's states and of the sidebar's Tesla section, light and dark, English and German.
// The window with the prompt over it, as the user sees them together.
QImage withPrompt(QWidget* window, QWidget* dialog) {
    // The prompt is a window of its own and so is missing from a picture of the window behind it;
    // it is painted in afterwards. Both positions are global, and their difference is the place
    // within the picture: a window at (100, 50) and a prompt at (500, 300) give (400, 250).
    QImage shot = window->grab().toImage();
    QPainter painter(&shot);
    painter.drawPixmap(dialog->frameGeometry().topLeft() - window->mapToGlobal(QPoint(0, 0)), dialog->grab());
    return shot;
}

// Makes 18 pictures for each of four languages and two themes: six of the window and the prompt
// alone, and six of both together at each of two window sizes.
TEST_F(TeslaWidgetsTest, Screenshots) {
    // A variable that is set but empty counts as not set, so the pictures then go to the build
    // folder.
    const QByteArray chosen = qgetenv("VELMORA_SCREENSHOT_DIR");
    const QString out = chosen.isEmpty() ? QStringLiteral(VELMORA_BINARY_DIR "/screenshots/tesla")
                                         : QString::fromUtf8(chosen);
    QDir().mkpath(out);
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            applyTheme(brightness);
            const QString tag = locale + (brightness == Brightness::dark ? "_dark" : "_light");
            // Each round has to begin signed out, as its first pictures show that state.
            auth().invalidate();
            // The language is set in two places, the current localizations above and the locale
            // provider here, so that the texts and the app built below agree on it.
            runToEnd(state::notifierOf(scope.container(), localeProvider).setLocale(QLocale(locale)));
            {
                // The app lives in a block of its own, so it is gone before the next round changes
                // theme and language.
                QuintrelApp app;
                app.applyBrightness(brightness, false);
                app.window()->resize(1280, 800);
                app.show();
                drainEvents();
                app.window()->grab().save(out + "/window_signed_out_" + tag + ".png");
                TeslaLoginPromptDialog* dialog = show(12);
                ASSERT_NE(dialog, nullptr);
                dialog->grab().save(out + "/dialog_signed_out_" + tag + ".png");
                QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
                drainEvents();
                dialog->grab().save(out + "/dialog_working_" + tag + ".png");
                // A result with an outcome but neither token nor message, so the picture shows the
                // text the prompt chooses by itself.
                host->finish(TeslaLoginResult{TeslaLoginOutcome::unavailable, {}, {}});
                drainEvents();
                dialog->grab().save(out + "/dialog_error_" + tag + ".png");
                dialog->reject();
                signIn(fresh("a.b.c", 7 * 3600 + 59 * 60 + 30));
                drainEvents();
                app.window()->grab().save(out + "/window_signed_in_" + tag + ".png");
                dialog = show(std::nullopt);
                ASSERT_NE(dialog, nullptr);
                dialog->grab().save(out + "/dialog_signed_in_" + tag + ".png");
                dialog->reject();
                drainEvents();
                // The pictures that follow start from the signed-out prompt, so the sign-in made
                // above is dropped.
                auth().invalidate();
                drainEvents();
                // Over the window at both sizes: signed out, then the page that could not be reached.
                for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
                    app.window()->resize(size);
                    drainEvents();
                    const QString at = tag + QStringLiteral("_%1").arg(size.width());
                    // Unlike the fixture's show(), this passes the app's window as context, so the
                    // prompt is placed over it. It leaves resolved and finished alone, as only the
                    // picture matters here.
                    auto overWindow = [&](std::optional<int> count) {
                        async::fireAndForget(
                            [](QWidget* context, std::optional<int> n) -> QCoro::Task<void> {
                                co_await TeslaLoginPromptDialog::show(context, n);
                            }(app.window(), count),
                            QStringLiteral("prompt"));
                        drainEvents();
                        return openDialog();
                    };
                    dialog = overWindow(12);
                    ASSERT_NE(dialog, nullptr);
                    withPrompt(app.window(), dialog).save(out + "/prompt_" + at + ".png");
                    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
                    drainEvents();
                    withPrompt(app.window(), dialog).save(out + "/prompt_waiting_" + at + ".png");
                    // The window says its page cannot be reached; then the prompt's Cancel.
                    if (host->notice) host->notice(AppLocalizations::of().teslaLoginPageUnreachable());
                    drainEvents();
                    withPrompt(app.window(), dialog).save(out + "/prompt_waiting_unreachable_" + at + ".png");
                    QTest::mouseClick(find(dialog, "teslaLoginCancel"), Qt::LeftButton);
                    drainEvents();
                    withPrompt(app.window(), dialog).save(out + "/prompt_cancelled_" + at + ".png");
                    QTest::mouseClick(find(dialog, "teslaLoginSignIn"), Qt::LeftButton);
                    drainEvents();
                    // The same text as the notice above but in another state: there the sign-in
                    // was still running and could be cancelled, here it has ended with an error.
                    host->finish(TeslaLoginResult::error(AppLocalizations::of().teslaLoginPageUnreachable()));
                    drainEvents();
                    withPrompt(app.window(), dialog).save(out + "/prompt_unreachable_" + at + ".png");
                    dialog->reject();
                    drainEvents();
                    // Where no credential store holds the token.
                    store->kept = TeslaTokenStorage::memory;
                    scope.container().invalidate(teslaTokenStorageProvider);
                    dialog = overWindow(std::nullopt);
                    ASSERT_NE(dialog, nullptr);
                    withPrompt(app.window(), dialog).save(out + "/prompt_memory_" + at + ".png");
                    dialog->reject();
                    // The store goes back to its usual answer, and the provider is invalidated
                    // again, so the next size does not open with the memory text.
                    store->kept = TeslaTokenStorage::credentialStore;
                    scope.container().invalidate(teslaTokenStorageProvider);
                    drainEvents();
                }
            }
        }
    }
    // An empty value takes back the language chosen in the loop; the current localizations are set
    // back separately.
    runToEnd(state::notifierOf(scope.container(), localeProvider).setLocale(std::nullopt));
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    applyTheme(Brightness::light);
}

}  // namespace
