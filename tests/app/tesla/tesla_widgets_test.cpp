#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/locale_provider.h"
#include "providers/tesla_auth_provider.h"
#include "qt_printers.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "tesla_doubles.h"
#include "theme/app_theme.h"
#include "widgets/main_window.h"
#include "widgets/quintrel_app.h"
#include "widgets/sidebar.h"
#include "widgets/tesla_login_auto_prompt.h"
#include "widgets/tesla_login_dialog.h"

static void initAssets() { Q_INIT_RESOURCE(assets); }

namespace {

using testing_support::drainEvents;
using testing_support::runToEnd;

TeslaToken fresh(const QString& name, int seconds = 3600) {
    return TeslaToken(name, QDateTime::currentDateTimeUtc().addSecs(seconds));
}

class TeslaWidgetsTest : public ::testing::Test {
  protected:
    TeslaWidgetsTest()
        : scope({teslaTokenStoreProvider.overrideWithValue(store),
                 teslaLoginWebViewHostProvider.overrideWithValue(host)}) {
        initAssets();
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        applyTheme(Brightness::light);
        runToEnd(auth().restored().get());
    }
    ~TeslaWidgetsTest() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TeslaLoginPromptDialog*>(w)) delete w;
    }
    static void applyTheme(Brightness brightness) {
        const AppTheme theme = AppTheme::forBrightness(brightness);
        AppTheme::setCurrent(theme);
        qApp->setPalette(theme.palette());
        qApp->setStyleSheet(theme.styleSheet());
    }
    TeslaAuthController& auth() { return state::notifierOf(scope.container(), teslaAuthProvider); }
    void signIn(const TeslaToken& token) {
        auto login = async::SharedFuture<bool>(auth().login());
        drainEvents();
        host->finish(TeslaLoginResult::success(token));
        ASSERT_TRUE(runToEnd(login.get()));
    }
    static TeslaLoginPromptDialog* openDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<TeslaLoginPromptDialog*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
    template <typename T = QPushButton>
    static T* find(QWidget* in, const char* name) {
        return in->findChild<T*>(QLatin1String(name));
    }
    static QStringList texts(QWidget* dialog) {
        QStringList out;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            if (l->isVisibleTo(dialog) && !l->text().isEmpty()) out << l->text();
        return out;
    }
    // Opens the dialog through its own waiting entry and keeps what it resolves to.
    TeslaLoginPromptDialog* show(std::optional<int> count) {
        resolved.reset();
        finished = false;
        async::fireAndForget(
            [](TeslaWidgetsTest* self, std::optional<int> n) -> QCoro::Task<void> {
                self->resolved = co_await TeslaLoginPromptDialog::show(nullptr, n);
                self->finished = true;
            }(this, count),
            QStringLiteral("dialog"));
        drainEvents();
        return openDialog();
    }

    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    state::ProviderScope scope;
    std::optional<TeslaLoginDialogResult> resolved;
    bool finished = false;
};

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
    QTest::keyClick(dialog, Qt::Key_Backtab);
    EXPECT_TRUE(find(dialog, "teslaLoginLater")->hasFocus()) << "Tab moves between the two buttons";
    QTest::keyClick(dialog, Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(host->runs, 1) << "Enter on the sign-in button starts the sign-in";
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleWorking());
    EXPECT_EQ(find(dialog, "teslaLoginSignIn"), nullptr) << "no button while the window is open";
    EXPECT_TRUE(texts(dialog).contains(m.teslaLoginWorking()));

    host->finish(TeslaLoginResult::error(QStringLiteral("net::ERR_CONNECTION_REFUSED")));
    drainEvents();
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleError());
    ASSERT_NE(find<QLabel>(dialog, "teslaLoginError"), nullptr);
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginError")->text(), QStringLiteral("net::ERR_CONNECTION_REFUSED"));
    EXPECT_EQ(find(dialog, "teslaLoginSignIn")->text(), m.commonTryAgain());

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
    EXPECT_EQ(host->runs, 0);

    dialog = show(2);
    ASSERT_NE(dialog, nullptr);
    delete dialog;
    drainEvents();
    EXPECT_TRUE(finished) << "a dialog that goes away with its window still answers";
    EXPECT_FALSE(resolved.has_value());
}

TEST_F(TeslaWidgetsTest, SignedInShowsTheRemainingTimeAndClosingTheWindowReturnsToIt) {
    const AppLocalizations& m = AppLocalizations::of();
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
    host->finish(TeslaLoginResult::cancelled());
    runToEnd(again.get());
    drainEvents();
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleLoggedIn());
    QTest::keyClick(dialog, Qt::Key_Return);
    drainEvents();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(resolved->loggedIn) << "Enter presses Done";
}

TEST_F(TeslaWidgetsTest, ChipMenuLogsOutAndEverythingFollows) {
    const AppLocalizations& m = AppLocalizations::of();
    QWidget host1;
    auto* title = new TeslaSidebarTitle(&host1);
    auto* chip = new TeslaLoginStatusChip(&host1);
    host1.show();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(title->text(), m.sidebarTeslaSection());
    EXPECT_EQ(chip->menu(), nullptr);
    EXPECT_EQ(chip->accessibleName(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(chip)->role(), QAccessible::Button);

    chip->setFocus();
    QTest::keyClick(chip, Qt::Key_Space);
    drainEvents();
    TeslaLoginPromptDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr) << "the signed-out chip opens the sign-in dialog";
    EXPECT_EQ(find<QLabel>(dialog, "teslaLoginCount"), nullptr);

    signIn(fresh("a.b.c", 59 * 60 + 30));
    drainEvents();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedIn(QStringLiteral("59m")));
    EXPECT_EQ(title->text(), m.sidebarTeslaAuthenticated());
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitleLoggedIn());
    ASSERT_EQ(chip->menu(), chip->signedInMenu());
    const QList<QAction*> entries = chip->signedInMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), m.commonOpen());
    EXPECT_EQ(entries[0]->data().toString(), QStringLiteral("view"));
    EXPECT_EQ(entries[1]->text(), m.teslaLoginLogOut());
    EXPECT_EQ(entries[1]->data().toString(), QStringLiteral("logout"));

    // The menu opens from the keyboard and Log out is its second entry.
    QTimer::singleShot(0, [menu = chip->signedInMenu()] {
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QTest::keyClick(chip, Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(chip->text(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(title->text(), m.sidebarTeslaSection());
    EXPECT_EQ(dialog->titleLabel()->text(), m.teslaLoginDialogTitle());
    drainEvents();
    EXPECT_FALSE(store->held.has_value()) << "logging out clears the stored token";
}

TEST_F(TeslaWidgetsTest, TheChipCountsDownAndTurnsSignedOutAtExpiry) {
    const AppLocalizations& m = AppLocalizations::of();
    TeslaLoginStatusChip chip;
    EXPECT_EQ(chip.expiryTimer()->interval(), 60000);
    EXPECT_TRUE(chip.expiryTimer()->isActive());
    signIn(TeslaToken("a.b.c", QDateTime::currentDateTimeUtc().addMSecs(1500)));
    EXPECT_EQ(chip.text(), m.teslaLoginChipLoggedIn(QStringLiteral("<1m")));
    QTest::qWait(1600);
    QMetaObject::invokeMethod(chip.expiryTimer(), "timeout");
    EXPECT_EQ(chip.text(), m.teslaLoginChipLoggedOut());
    EXPECT_EQ(scope.container().read(teslaAuthProvider).status, TeslaAuthStatus::loggedOut);
}

// A signed-out user who looks at a project with encrypted clips is asked once per project and run.
TEST_F(TeslaWidgetsTest, TheAutomaticPromptAsksOncePerProject) {
    const AppLocalizations& m = AppLocalizations::of();
    QMap<QString, qint32> undecrypted{{"enc", 3}, {"plain", 0}};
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
        app.openProject(Project::create(id, id, "/images/" + id + ".img"));
        app.startProcessing(0, QString());
        drainEvents();
        EXPECT_EQ(openDialog(), nullptr) << "nothing while the scan pipeline runs";
        RecoveredClip clip;
        clip.id = id + "-1";
        clip.encrypted = true;
        app.setRecoveredClips({clip});
        app.finishProcessing();
        drainEvents();
        drainEvents();
    };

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

    app.closeProject();
    open("enc");
    EXPECT_EQ(openDialog(), nullptr) << "not asked again for the same project in this run";
    EXPECT_EQ(prompt->promptedProjects(), QSet<QString>{QStringLiteral("enc")});
}

// Pictures of the dialog's states and of the sidebar's Tesla section, light and dark, English and German.
TEST_F(TeslaWidgetsTest, Screenshots) {
    const QString out = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/tesla");
    QDir().mkpath(out);
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            applyTheme(brightness);
            const QString tag = locale + (brightness == Brightness::dark ? "_dark" : "_light");
            auth().invalidate();
            runToEnd(state::notifierOf(scope.container(), localeProvider).setLocale(QLocale(locale)));
            {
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
            }
        }
    }
    runToEnd(state::notifierOf(scope.container(), localeProvider).setLocale(std::nullopt));
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    applyTheme(Brightness::light);
}

}  // namespace
