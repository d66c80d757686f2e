#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "async/shared_future.h"
#include "providers/tesla_auth_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/application/app_paths.h"
#include "services/tesla/tesla_login_host.h"
#include "sign_in_stand_in.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "tesla_doubles.h"
#include "widgets/tesla/tesla_login_dialog.h"
#include "widgets/tesla/tesla_login_web_window.h"

namespace {

using testing_support::runToEnd;

const QString kJwt = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3aW5kb3cifQ.c2lnLTRkNGQ");

TEST(TokenProbe, ParsesOnlyAFinishedSignIn) {
    const QString object = QStringLiteral(R"({"jwt":"%1","inProgress":%2,"expire":%3})");
    auto probe = [&](const QString& inProgress, const QString& expire) {
        return object.arg(kJwt, inProgress, expire);
    };
    struct Case {
        std::optional<QString> text;
        std::optional<qint64> expiry;  // none: no token; 0: the fallback of eight hours
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"  ", {}},
        {"\"\"", {}},
        {"null", {}},
        {"{not json", {}},
        {"[1]", {}},
        {probe("\"true\"", "\"1900000000\""), {}},
        {probe("true", "null"), {}},
        {probe("\"false\"", "\"1900000000\""), 1900000000},
        {probe("null", "\" 1900000000 \""), 1900000000},
        {probe("null", "1900000000.9"), 1900000000},
        {probe("null", "\"soon\""), 0},
        {probe("null", "null"), 0},
        {QStringLiteral(R"({"jwt":"","inProgress":null,"expire":null})"), {}},
        {QStringLiteral(R"({"jwt":"one.dot","inProgress":null,"expire":null})"), {}},
        {QStringLiteral(R"({"jwt":7})"), {}},
        // The engine may hand the script's text back as a JSON string literal.
        {QString::fromUtf8(
             QJsonDocument(QJsonArray{probe("null", "\"1900000000\"")}).toJson(QJsonDocument::Compact))
             .mid(1)
             .chopped(1),
         1900000000},
        {"\"{broken\"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>").toStdString());
        const auto token = parseTokenProbeResult(c.text);
        if (!c.expiry) {
            EXPECT_FALSE(token.has_value());
            continue;
        }
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->jwt(), kJwt);
        if (*c.expiry == 0)
            EXPECT_NEAR(double(QDateTime::currentDateTimeUtc().secsTo(token->expiresAt())), 28800.0, 5.0);
        else
            EXPECT_EQ(token->expiresAt().toSecsSinceEpoch(), *c.expiry);
    }
    EXPECT_THROW(parseTokenProbeResult(probe("null", "1e300")), std::out_of_range);
}

TEST(TokenProbe, SignInAddressIsTheSitesRootOverHttpsOrLoopback) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"", "https://dashcam.tesla.com/"},
        {"http://127.0.0.1:8123/api", "http://127.0.0.1:8123/"},
        {"https://proxy.example/keys?x=1", "https://proxy.example/"},
        {"http://proxy.example/", "https://dashcam.tesla.com/"},
        {"ftp://127.0.0.1/", "https://dashcam.tesla.com/"},
        {"http://[::1]:8123/", "http://[::1]:8123/"},
        {"http://localhost:8123/", "https://dashcam.tesla.com/"},
        {"http://LOCALHOST/", "https://dashcam.tesla.com/"},
    };
    const QByteArray saved = qgetenv("QUINTREL_KEY_SERVICE_URL");
    for (const auto& [configured, expected] : cases) {
        qputenv("QUINTREL_KEY_SERVICE_URL", configured.toUtf8());
        EXPECT_EQ(teslaSignInUrl().toString(), expected) << configured.toStdString();
    }
    qputenv("QUINTREL_KEY_SERVICE_URL", saved);
}

// A window whose page answers from a script, for the host's timing and clean-up rules.
struct ScriptedPlatform : TeslaLoginWebPlatform {
    struct Window : TeslaLoginWindow {
        ScriptedPlatform* platform;
        explicit Window(ScriptedPlatform* p) : platform(p) {}
        ~Window() override { platform->tornDownInCallback |= platform->inCallback; }
        void onClosed(std::function<void(std::optional<QString>)> callback) override {
            platform->closedCallback = std::move(callback);
        }
        void load(const QUrl& url) override { platform->loaded = url; }
        QCoro::Task<QString> runScript(QString) override {
            ++platform->probes;
            ++platform->running;
            platform->maxRunning = std::max(platform->maxRunning, platform->running);
            auto* fakeClock = platform->clock.get();
            co_await fakeClock->sleep(platform->probeTakes);
            --platform->running;
            if (platform->probes == platform->failingProbe) throw std::runtime_error("page not ready");
            const QString text = platform->probes >= platform->tokenAtProbe ? platform->answer : QString();
            // As a web engine does: the answer comes from inside the page's own callback.
            async::Completer<QString> answer;
            QTimer::singleShot(0, [p = platform, answer, text]() mutable {
                p->inCallback = true;
                answer.complete(text);
                p->inCallback = false;
            });
            co_return co_await answer.future();
        }
        void close() override {
            ++platform->closes;
            platform->tornDownInCallback |= platform->inCallback;
        }
    };

    QCoro::Task<bool> isAvailable() override { co_return available; }
    std::unique_ptr<TeslaLoginWindow> createWindow(const TeslaLoginWindowConfig& config,
                                                   const QUrl&) override {
        ++windows;
        lastConfig = config;
        if (failCreate) throw std::runtime_error("no display");
        return std::make_unique<Window>(this);
    }
    QCoro::Task<void> clearAll(QString folder) override {
        clears.push_back({folder, clock->monotonic()});
        if (clearFailures-- > 0) throw std::runtime_error("folder busy");
        co_return;
    }

    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    bool available = true;
    bool failCreate = false;
    int clearFailures = 0;
    int windows = 0, probes = 0, running = 0, maxRunning = 0, closes = 0;
    int tokenAtProbe = 1 << 30;
    int failingProbe = -1;
    std::chrono::milliseconds probeTakes{10};
    QString answer;
    QUrl loaded;
    TeslaLoginWindowConfig lastConfig;
    std::function<void(std::optional<QString>)> closedCallback;
    bool inCallback = false;
    bool tornDownInCallback = false;
    std::vector<std::pair<QString, std::chrono::milliseconds>> clears;
};

class HostTest : public ::testing::Test {
  protected:
    HostTest() {
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
    }
    DesktopTeslaLoginWebViewHost host() {
        return DesktopTeslaLoginWebViewHost(platform, std::chrono::milliseconds(800), platform->clock);
    }
    QTemporaryDir work;
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
};

TEST_F(HostTest, TheFirstTokenWinsAndSlowProbesNeverOverlap) {
    platform->probeTakes = std::chrono::milliseconds(2000);
    platform->tokenAtProbe = 3;
    platform->failingProbe = 2;
    platform->answer = QStringLiteral(R"({"jwt":"%1","inProgress":"false","expire":"1900000000"})").arg(kJwt);
    auto h = host();
    const TeslaLoginResult result = runToEnd(h.captureToken(), platform->clock.get());
    ASSERT_EQ(result.outcome, TeslaLoginOutcome::success);
    EXPECT_EQ(result.token->jwt(), kJwt);
    EXPECT_EQ(platform->probes, 3) << "a failed probe is retried on the next tick";
    EXPECT_EQ(platform->maxRunning, 1);
    EXPECT_EQ(platform->closes, 1);
    EXPECT_EQ(platform->lastConfig.width, 520);
    EXPECT_EQ(platform->lastConfig.height, 720);
    EXPECT_EQ(platform->lastConfig.title, QStringLiteral("Log in to Tesla"));
    EXPECT_EQ(platform->lastConfig.userDataFolder,
              QDir(app_paths::applicationSupportDirectory()).filePath("tesla_login_webview2"));
    EXPECT_EQ(platform->loaded, teslaSignInUrl());
    ASSERT_EQ(platform->clears.size(), 2u) << "cleared before and after the run";
}

TEST_F(HostTest, ClosingTheWindowCancelsAndStillClears) {
    auto h = host();
    async::SharedFuture<TeslaLoginResult> run(h.captureToken());
    platform->clock->advance(std::chrono::milliseconds(2000));
    ASSERT_TRUE(platform->closedCallback);
    platform->closedCallback(std::nullopt);
    const TeslaLoginResult result = runToEnd(run.get(), platform->clock.get());
    EXPECT_EQ(result.outcome, TeslaLoginOutcome::cancelled);
    EXPECT_EQ(platform->clears.size(), 2u);
}

// The run's end may come from inside the window's own callbacks (the page's script answer, its close
// event); the window is closed and destroyed only after they have returned.
TEST_F(HostTest, TheWindowIsTakenDownOnlyOnceItsOwnCallbacksReturned) {
    platform->tokenAtProbe = 1;
    platform->answer = QStringLiteral(R"({"jwt":"%1","inProgress":null,"expire":null})").arg(kJwt);
    auto h = host();
    const TeslaLoginResult signedIn = runToEnd(h.captureToken(), platform->clock.get());
    ASSERT_EQ(signedIn.outcome, TeslaLoginOutcome::success);
    EXPECT_EQ(platform->closes, 1);
    EXPECT_FALSE(platform->tornDownInCallback) << "taken down inside the page's script callback";

    const QString unreachable = QStringLiteral("The Tesla sign-in page cannot be reached.");
    for (const std::optional<QString>& shown :
         {std::optional<QString>(), std::optional<QString>(unreachable)}) {
        platform->tokenAtProbe = 1 << 30;
        async::SharedFuture<TeslaLoginResult> run(h.captureToken());
        platform->clock->advance(std::chrono::milliseconds(2000));
        ASSERT_TRUE(platform->closedCallback);
        const int closes = platform->closes;
        platform->inCallback = true;
        platform->closedCallback(shown);
        platform->inCallback = false;
        const TeslaLoginResult closed = runToEnd(run.get(), platform->clock.get());
        EXPECT_EQ(platform->closes, closes + 1);
        EXPECT_FALSE(platform->tornDownInCallback) << "taken down inside the window's close event";
        if (shown) {
            EXPECT_EQ(closed.outcome, TeslaLoginOutcome::error) << "closed on its failure notice";
            EXPECT_EQ(closed.message, unreachable);
        } else {
            EXPECT_EQ(closed.outcome, TeslaLoginOutcome::cancelled);
        }
    }
}

TEST_F(HostTest, GivingUpTheRunClosesItsWindowAndCancels) {
    auto h = host();
    h.cancelCapture();
    EXPECT_EQ(platform->windows, 0) << "nothing to give up between runs";
    async::SharedFuture<TeslaLoginResult> run(h.captureToken());
    platform->clock->advance(std::chrono::milliseconds(2000));
    ASSERT_EQ(platform->windows, 1);
    h.cancelCapture();
    const TeslaLoginResult result = runToEnd(run.get(), platform->clock.get());
    EXPECT_EQ(result.outcome, TeslaLoginOutcome::cancelled);
    EXPECT_EQ(platform->closes, 1) << "the window goes with the run";
    EXPECT_EQ(platform->clears.size(), 2u);
    const int probes = platform->probes;
    platform->clock->advance(std::chrono::milliseconds(4000));
    EXPECT_EQ(platform->probes, probes) << "no probe after the run ended";
}

TEST_F(HostTest, NoEngineOpensNoWindowAndAFailedWindowIsAnError) {
    platform->available = false;
    auto h = host();
    const TeslaLoginResult none = runToEnd(h.captureToken(), platform->clock.get());
    EXPECT_EQ(none.outcome, TeslaLoginOutcome::unavailable);
    EXPECT_EQ(none.message, QStringLiteral("No embedded WebView engine is available on this device."));
    EXPECT_EQ(platform->windows, 0);

    platform->available = true;
    platform->failCreate = true;
    const TeslaLoginResult failed = runToEnd(h.captureToken(), platform->clock.get());
    EXPECT_EQ(failed.outcome, TeslaLoginOutcome::error);
    EXPECT_EQ(failed.message, QStringLiteral("no display"));
}

TEST_F(HostTest, ClearingIsTriedThreeTimes300MsApart) {
    platform->clearFailures = 5;
    auto h = host();
    runToEnd(h._clearSessionWithRetry(QStringLiteral("/x")), platform->clock.get());
    ASSERT_EQ(platform->clears.size(), 3u);
    EXPECT_EQ(platform->clears[1].second - platform->clears[0].second, std::chrono::milliseconds(300));
    EXPECT_EQ(platform->clears[2].second - platform->clears[1].second, std::chrono::milliseconds(300));
}

QWidget* signInWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QLatin1String("Log in to Tesla")) return w;
    return nullptr;
}

// The real window on Qt WebEngine against the stand-in's sign-in page.
class WebEngineWindowTest : public ::testing::Test {
  protected:
    WebEngineWindowTest() {
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
    }
    ~WebEngineWindowTest() override { qunsetenv("QUINTREL_KEY_SERVICE_URL"); }
    void pointAt(const SignInStandIn& standIn) {
        qputenv("QUINTREL_KEY_SERVICE_URL", standIn.url().toString().toUtf8());
    }
    QTemporaryDir work;
};

QStringList capturedLog;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) { capturedLog << message; }

TEST_F(WebEngineWindowTest, SignsInOnceThePageHasFinished) {
    SignInStandIn standIn(
        QJsonObject{{"sign_in", QJsonObject{{"token", kJwt}, {"expire", "1900000000"}, {"busy_ms", 1500}}}});
    pointAt(standIn);
    capturedLog.clear();
    auto* previous = qInstallMessageHandler(captureMessages);
    auto host = makeDesktopTeslaLoginHost();
    async::SharedFuture<TeslaLoginResult> run(host->captureToken());
    runTask([&]() -> QCoro::Task<void> {
        auto clock = async::Clock::system();
        while (!signInWindow()) co_await clock->sleep(std::chrono::milliseconds(20));
    }());
    QWidget* window = signInWindow();
    // 520 x 720 where the screen has room for it, else as much as the screen shows.
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_EQ(window->size(), QSize(std::min(520, screen.width()), std::min(720, screen.height())));
    const TeslaLoginResult result = runTask(run.get(), 60000);
    qInstallMessageHandler(previous);
    ASSERT_EQ(result.outcome, TeslaLoginOutcome::success) << result.message.value_or("").toStdString();
    EXPECT_EQ(result.token->jwt(), kJwt);
    EXPECT_EQ(result.token->expiresAt().toSecsSinceEpoch(), 1900000000)
        << "taken only after the page finished";
    EXPECT_EQ(signInWindow(), nullptr);
    EXPECT_FALSE(
        QDir(QDir(app_paths::applicationSupportDirectory()).filePath("tesla_login_webview2")).exists());
    for (const QString& line : std::as_const(capturedLog))
        EXPECT_FALSE(line.contains(QStringLiteral("c2lnLTRkNGQ"))) << line.toStdString();
}

TEST_F(WebEngineWindowTest, ClosingTheWindowBeforeSigningInCancels) {
    SignInStandIn standIn(QJsonObject{});
    pointAt(standIn);
    auto host = makeDesktopTeslaLoginHost();
    async::SharedFuture<TeslaLoginResult> run(host->captureToken());
    runTask([&]() -> QCoro::Task<void> {
        auto clock = async::Clock::system();
        while (!signInWindow()) co_await clock->sleep(std::chrono::milliseconds(20));
        co_await clock->sleep(std::chrono::milliseconds(1000));
    }());
    signInWindow()->close();
    const TeslaLoginResult result = runTask(run.get(), 30000);
    EXPECT_EQ(result.outcome, TeslaLoginOutcome::cancelled);
    EXPECT_FALSE(
        QDir(QDir(app_paths::applicationSupportDirectory()).filePath("tesla_login_webview2")).exists());
}

// The window opens over the application's window, centred on it and inside its screen, not at the
// screen's corner.
TEST_F(WebEngineWindowTest, TheWindowOpensCentredOnTheApplication) {
    SignInStandIn standIn(QJsonObject{});
    pointAt(standIn);
    QWidget application;
    application.setWindowTitle(QStringLiteral("Velmora"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    application.setGeometry(QRect(screen.left() + screen.width() / 8, screen.top() + 40,
                                  screen.width() * 3 / 4, screen.height() - 80));
    application.show();
    application.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&application));
    auto host = makeDesktopTeslaLoginHost();
    async::SharedFuture<TeslaLoginResult> run(host->captureToken());
    runTask([&]() -> QCoro::Task<void> {
        auto clock = async::Clock::system();
        while (!signInWindow()) co_await clock->sleep(std::chrono::milliseconds(20));
    }());
    QWidget* window = signInWindow();
    const QRect placed = window->frameGeometry();
    EXPECT_LE(std::abs(placed.center().x() - application.frameGeometry().center().x()), 2)
        << placed.x() << " beside " << application.frameGeometry().x();
    EXPECT_GE(placed.top(), screen.top());
    EXPECT_GE(placed.left(), screen.left());
    EXPECT_LE(placed.right(), screen.right());
    EXPECT_LE(placed.bottom(), screen.bottom()) << "the whole window is on the screen";
    if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QTest::qWait(1500);
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QString::fromUtf8(dir) + QStringLiteral("/sign_in_window_%1.png").arg(screen.width()));
    }
    window->close();
    EXPECT_EQ(runTask(run.get(), 30000).outcome, TeslaLoginOutcome::cancelled);
}

// Offline: the window shows that the sign-in page cannot be reached, and offers to give up.
TEST_F(WebEngineWindowTest, AnUnreachablePageIsSaidPlainlyAndCanBeGivenUp) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    qputenv("QUINTREL_KEY_SERVICE_URL", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    auto host = makeDesktopTeslaLoginHost();
    // The prompt hears of the notice while the window shows it.
    QList<std::optional<QString>> notices;
    host->setNoticeListener([&](std::optional<QString> notice) { notices.append(notice); });
    async::SharedFuture<TeslaLoginResult> run(host->captureToken());
    QWidget* panel = nullptr;
    runTask([&]() -> QCoro::Task<void> {
        auto clock = async::Clock::system();
        for (int i = 0; i < 1500 && !(panel && panel->isVisible()); ++i) {
            if (QWidget* window = signInWindow())
                panel = window->findChild<QWidget*>(QStringLiteral("teslaSignInUnreachable"));
            co_await clock->sleep(std::chrono::milliseconds(20));
        }
    }());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible()) << "our own notice instead of the engine's error page";
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("teslaSignInUnreachableText"))->text(),
              AppLocalizations::of().teslaLoginPageUnreachable());
    EXPECT_NE(panel->findChild<QPushButton*>(QStringLiteral("teslaSignInTryAgain")), nullptr);
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(notices.last(), std::optional<QString>(AppLocalizations::of().teslaLoginPageUnreachable()));
    QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("teslaSignInGiveUp")), Qt::LeftButton);
    const TeslaLoginResult result = runTask(run.get(), 30000);
    EXPECT_EQ(result.outcome, TeslaLoginOutcome::error) << "the failure stays said after giving up";
    EXPECT_EQ(result.message, AppLocalizations::of().teslaLoginPageUnreachable());
    EXPECT_EQ(signInWindow(), nullptr);
}

// Escape on the prompt while the real window signs in against the stand-in: the prompt goes, the window
// stays, and the sign-in it finishes signs the user in and stores the token.
TEST_F(WebEngineWindowTest, ADismissedPromptLeavesTheRealSignInRunning) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    SignInStandIn standIn(
        QJsonObject{{"sign_in", QJsonObject{{"token", kJwt}, {"expire", "1900000000"}, {"busy_ms", 2500}}}});
    pointAt(standIn);
    auto store = std::make_shared<MemoryStore>();
    state::ProviderScope scope(
        {teslaTokenStoreProvider.overrideWithValue(store),
         teslaLoginWebViewHostProvider.overrideWithValue(
             std::static_pointer_cast<TeslaLoginWebViewHost>(makeDesktopTeslaLoginHost()))});
    QWidget main;
    main.resize(1024, 700);
    main.show();
    bool closed = false;
    std::optional<TeslaLoginDialogResult> answer;
    async::SharedFuture<void> prompt(
        [](QWidget* context, bool* done, std::optional<TeslaLoginDialogResult>* out) -> QCoro::Task<void> {
            *out = co_await TeslaLoginPromptDialog::show(context);
            *done = true;
        }(&main, &closed, &answer));
    QCoreApplication::processEvents();
    TeslaLoginPromptDialog* dialog = main.findChild<TeslaLoginPromptDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("teslaLoginSignIn")), Qt::LeftButton);
    runTask([&]() -> QCoro::Task<void> {
        auto clock = async::Clock::system();
        while (!signInWindow()) co_await clock->sleep(std::chrono::milliseconds(20));
    }());
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(answer.has_value());
    EXPECT_NE(signInWindow(), nullptr) << "the sign-in window stays open";
    auto& account = state::notifierOf(scope.container(), teslaAuthProvider);
    EXPECT_EQ(account.state().status, TeslaAuthStatus::loggingIn);
    runTask(
        [&]() -> QCoro::Task<void> {
            auto clock = async::Clock::system();
            while (account.state().status == TeslaAuthStatus::loggingIn)
                co_await clock->sleep(std::chrono::milliseconds(20));
        }(),
        60000);
    ASSERT_TRUE(account.state().isLoggedIn());
    EXPECT_EQ(account.state().token->jwt(), kJwt);
    EXPECT_EQ(signInWindow(), nullptr);
    testing_support::settleDetachedWork();
    ASSERT_TRUE(store->held.has_value());
    EXPECT_EQ(store->held->jwt(), kJwt);
}

}  // namespace
