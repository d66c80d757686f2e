#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "app_localizations.h"
#include "providers/tesla_auth_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/native_bridge/native_bridge.h"
#include "services/tesla/tesla_login_host.h"
#include "state/provider_container.h"
#include "task_runner.h"
#include "tesla_doubles.h"
#include "workflows/tesla/live_decrypt.h"

namespace {

using testing_support::drainEvents;
using testing_support::runToEnd;

QString jwtWith(const QByteArray& payload) {
    return QStringLiteral("eyJhbGciOiJSUzI1NiJ9.") +
           QString::fromLatin1(
               payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".c2ln");
}

QDateTime at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

TEST(TeslaToken, FromSessionStorageTrimsAndPicksTheExpiry) {
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString withExp = jwtWith(QByteArray("{\"exp\":") + QByteArray::number(exp) + ".75}");
    const QString noExp = jwtWith("{\"sub\":\"x\"}");
    struct Case {
        QString jwt;
        std::optional<qint64> expiry;
        std::optional<qint64> expected;  // none: no token; -1: about eight hours from now
    };
    const std::vector<Case> cases = {
        {"a.b", {}, {}},
        {"a.b.c.d", {}, {}},
        {"   ", {}, {}},
        {"", 5, {}},
        {"  " + withExp + "\n", {}, exp},
        {withExp, 2000000000, 2000000000},
        {withExp, 0, exp},
        {withExp, -5, exp},
        {noExp, {}, -1},
        {"x.%%%.y", {}, -1},
        {jwtWith("[1,2]"), {}, -1},
        {jwtWith("{\"exp\":\"soon\"}"), {}, -1},
        {jwtWith("{\"exp\":1e300}"), {}, -1},
        {jwtWith("\xff\xfe{}"), {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jwt.toStdString());
        const auto token = TeslaToken::fromSessionStorage(c.jwt, c.expiry);
        if (!c.expected) {
            EXPECT_FALSE(token.has_value());
            continue;
        }
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->jwt(), c.jwt.trimmed());
        if (*c.expected == -1) {
            const qint64 left = QDateTime::currentDateTimeUtc().secsTo(token->expiresAt());
            EXPECT_NEAR(double(left), 28800.0, 5.0);
        } else {
            EXPECT_EQ(token->expiresAt(), at(*c.expected));
        }
    }
}

TEST(TeslaToken, ValidityAndRemainingLabel) {
    const TeslaToken token(QStringLiteral("a.b.c"), at(1000000));
    const std::vector<std::pair<qint64, QString>> labels = {{59, "<1m"},     {60, "1m"},       {3599, "59m"},
                                                            {3600, "1h 0m"}, {25500, "7h 5m"}, {0, "expired"},
                                                            {-10, "expired"}};
    for (const auto& [left, label] : labels)
        EXPECT_EQ(token.remainingLabelAt(at(1000000 - left)), label) << left;
    EXPECT_TRUE(token.isValidAt(at(999999)));
    EXPECT_FALSE(token.isValidAt(at(1000000))) << "no longer valid at the expiry instant";
    EXPECT_TRUE(token.isValidAt(at(999999).toOffsetFromUtc(7200))) << "times in other zones compare in UTC";
    EXPECT_EQ(token.remainingAt(at(2000000)).count(), 0);
}

TEST(TeslaToken, PrintedFormsNeverHoldTheJwt) {
    const QString secret = QStringLiteral("eyJ.secret-7a7a7a.sig");
    const TeslaToken token(secret, QDateTime::currentDateTimeUtc().addSecs(600));
    QString printed;
    QDebug(&printed) << token << TeslaAuthState::loggedIn(token) << TeslaAuthStatus::loggingIn
                     << TeslaLoginOutcome::cancelled;
    EXPECT_FALSE(printed.contains(QStringLiteral("secret-7a7a7a"))) << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("jwt: <redacted>)")));
    EXPECT_TRUE(printed.contains(QStringLiteral("valid: true")));
    EXPECT_TRUE(printed.contains(
        QStringLiteral("TeslaAuthState(status: TeslaAuthStatus.loggedIn, token: TeslaToken(")));
    EXPECT_TRUE(printed.contains(QStringLiteral("TeslaAuthStatus.loggingIn TeslaLoginOutcome.cancelled")));
    EXPECT_EQ(TeslaAuthState::failed("boom").toString(),
              QStringLiteral("TeslaAuthState(status: TeslaAuthStatus.error, token: null, error: boom)"));
}

TEST(TeslaToken, ExpiredErrorsNeedTheNumberAlone) {
    const std::vector<std::pair<QString, bool>> cases = {
        {"http_401", true},
        {"key service answered 401", true},
        {"401", true},
        {"Token Expired while fetching", true},
        {"read failed at offset 34017280", false},
        {"HTTP 4010", false},
        {"1401 bytes", false},
        {"http_403", false},
        {"", false},
    };
    for (const auto& [text, expired] : cases)
        EXPECT_EQ(isTeslaTokenExpiredError(text), expired) << text.toStdString();
}

TeslaToken fresh(const QString& name, int seconds = 3600) {
    return TeslaToken(name, QDateTime::currentDateTimeUtc().addSecs(seconds));
}

class TeslaAuthTest : public ::testing::Test {
  protected:
    TeslaAuthTest()
        : store(std::make_shared<MemoryStore>()),
          host(std::make_shared<ScriptedHost>()),
          container({teslaTokenStoreProvider.overrideWithValue(store),
                     teslaLoginWebViewHostProvider.overrideWithValue(host)}) {}

    TeslaAuthController& auth() { return state::notifierOf(container, teslaAuthProvider); }
    TeslaAuthState current() { return container.read(teslaAuthProvider); }
    void restored() { runToEnd(auth().restored().get()); }
    // Starts a sign-in and leaves it waiting on the window.
    async::SharedFuture<bool> startLogin() {
        async::SharedFuture<bool> login(auth().login());
        drainEvents();
        return login;
    }

    std::shared_ptr<MemoryStore> store;
    std::shared_ptr<ScriptedHost> host;
    state::ProviderContainer container;
};

TEST_F(TeslaAuthTest, RestoresAValidStoredTokenAndDropsAnExpiredOne) {
    store->held = fresh("a.valid.jwt");
    restored();
    EXPECT_EQ(current(), TeslaAuthState::loggedIn(*store->held));

    state::ProviderContainer second({teslaTokenStoreProvider.overrideWithValue(store)});
    store->held = fresh("a.old.jwt", -5);
    runToEnd(state::notifierOf(second, teslaAuthProvider).restored().get());
    EXPECT_EQ(second.read(teslaAuthProvider).status, TeslaAuthStatus::loggedOut);
    EXPECT_FALSE(store->held.has_value());
    EXPECT_EQ(store->log, QStringList{"clear"});
}

TEST_F(TeslaAuthTest, AnExpiredStoredTokenIsKeptWhenANewerOneWasSavedFirst) {
    store->held = fresh("a.old.jwt", -5);
    store->hold = true;
    auth();
    drainEvents();
    store->release();  // the first load: expired
    drainEvents();
    store->held = fresh("a.newer.jwt");
    store->release();  // the conditional clear re-reads and finds the newer token
    drainEvents();
    restored();
    EXPECT_EQ(store->held->jwt(), QStringLiteral("a.newer.jwt"));
    EXPECT_TRUE(store->log.isEmpty());
}

TEST_F(TeslaAuthTest, ARestoreFailureLeavesTheStateSignedOut) {
    store->failLoad = true;
    restored();
    EXPECT_EQ(current(), TeslaAuthState::loggedOutState());
}

TEST_F(TeslaAuthTest, SignInSavesTheTokenAndRefusesASecondRun) {
    restored();
    auto first = startLogin();
    EXPECT_EQ(current().status, TeslaAuthStatus::loggingIn);
    EXPECT_FALSE(runToEnd(auth().login())) << "one sign-in at a time";
    EXPECT_EQ(current().status, TeslaAuthStatus::loggingIn);
    EXPECT_EQ(host->runs, 1);
    host->finish(TeslaLoginResult::success(fresh("a.new.jwt")));
    EXPECT_TRUE(runToEnd(first.get()));
    EXPECT_TRUE(current().isLoggedIn());
    drainEvents();
    EXPECT_EQ(store->log, QStringList{"save:a.new.jwt"});
}

TEST_F(TeslaAuthTest, OutcomesOfTheWindowBecomeStates) {
    restored();
    struct Case {
        TeslaLoginResult result;
        TeslaAuthState expected;
    };
    const std::vector<Case> cases = {
        {TeslaLoginResult::unavailable(),
         TeslaAuthState::failed("No embedded WebView engine is available on this device.")},
        {TeslaLoginResult{TeslaLoginOutcome::unavailable, {}, {}},
         TeslaAuthState::failed("No embedded browser is available for Tesla login.")},
        {TeslaLoginResult::error("page did not load"), TeslaAuthState::failed("page did not load")},
        {TeslaLoginResult{TeslaLoginOutcome::error, {}, {}}, TeslaAuthState::failed("Tesla login failed.")},
        {TeslaLoginResult::cancelled(), TeslaAuthState::loggedOutState()},
    };
    for (const auto& c : cases) {
        auto login = startLogin();
        host->finish(c.result);
        EXPECT_FALSE(runToEnd(login.get()));
        EXPECT_EQ(current(), c.expected) << current().toString().toStdString();
    }
    host->throwNext = true;
    EXPECT_FALSE(runToEnd(auth().login()));
    EXPECT_EQ(current(), TeslaAuthState::failed("window creation failed"));
}

TEST_F(TeslaAuthTest, ClosingTheWindowReturnsToAStillValidSignIn) {
    store->held = fresh("a.valid.jwt");
    restored();
    auto login = startLogin();
    host->finish(TeslaLoginResult::cancelled());
    EXPECT_FALSE(runToEnd(login.get()));
    EXPECT_EQ(current(), TeslaAuthState::loggedIn(*store->held));
    EXPECT_TRUE(runToEnd(auth().ensureAuthenticated())) << "a valid token needs no window";
    EXPECT_EQ(host->runs, 1);
}

TEST_F(TeslaAuthTest, ARejectedTokenIsNeverTakenAgainInThisRun) {
    const TeslaToken refused = fresh("a.refused.jwt");
    store->held = refused;
    restored();
    runToEnd(auth().rejectCredential(refused));
    EXPECT_EQ(current().status, TeslaAuthStatus::loggedOut);
    EXPECT_FALSE(store->held.has_value());

    auto again = startLogin();
    host->finish(TeslaLoginResult::success(refused));
    EXPECT_FALSE(runToEnd(again.get()));
    EXPECT_EQ(current().status, TeslaAuthStatus::loggedOut);
    drainEvents();
    EXPECT_EQ(store->log, QStringList{"clear"}) << "the refused token is not saved";
}

TEST_F(TeslaAuthTest, RejectingAnotherTokenKeepsTheCurrentSignIn) {
    restored();
    const TeslaToken current1 = fresh("a.current.jwt");
    auto login = startLogin();
    host->finish(TeslaLoginResult::success(current1));
    runToEnd(login.get());
    drainEvents();
    runToEnd(auth().rejectCredential(fresh("a.older.jwt")));
    EXPECT_EQ(current(), TeslaAuthState::loggedIn(current1));
    EXPECT_EQ(store->held->jwt(), QStringLiteral("a.current.jwt")) << "the store holds another token";
    runToEnd(auth().rejectCredential(std::nullopt));
    EXPECT_TRUE(current().isLoggedIn());
}

TEST_F(TeslaAuthTest, StoreOperationsRunInTheOrderAsked) {
    restored();
    store->hold = true;
    auto login = startLogin();
    host->finish(TeslaLoginResult::success(fresh("a.one.jwt")));
    runToEnd(login.get());
    auth().invalidate();
    EXPECT_EQ(current(), TeslaAuthState::loggedOutState());
    for (int i = 0; i < 4; ++i) {
        store->release();
        drainEvents();
    }
    EXPECT_EQ(store->log, (QStringList{"save:a.one.jwt", "clear"}));
    EXPECT_FALSE(store->held.has_value());
}

TEST_F(TeslaAuthTest, AnExpiredSignInReadsAsSignedOutAndIsReconciled) {
    restored();
    auto login = startLogin();
    host->finish(
        TeslaLoginResult::success(TeslaToken("a.short.jwt", QDateTime::currentDateTimeUtc().addMSecs(50))));
    runToEnd(login.get());
    QThread::msleep(80);
    EXPECT_EQ(current().status, TeslaAuthStatus::loggedIn);
    EXPECT_FALSE(current().isLoggedIn());
    EXPECT_FALSE(current().validToken().has_value());
    auth().reconcileExpiry();
    EXPECT_EQ(current(), TeslaAuthState::loggedOutState());
}

ExternalPartition partition(std::optional<QString> label, std::optional<QString> mount, quint64 size,
                            bool recommended = false) {
    ExternalPartition p;
    p.label = std::move(label);
    p.mountPoint = std::move(mount);
    p.sizeBytes = size;
    p.isRecommended = recommended;
    return p;
}

ExternalDrive drive(QString name, std::optional<QString> mount, QList<ExternalPartition> partitions,
                    bool tesla = false) {
    ExternalDrive d;
    d.name = std::move(name);
    d.mountPoint = std::move(mount);
    d.sizeBytes = 1000;
    d.isTeslaDrive = tesla;
    d.partitions = std::move(partitions);
    return d;
}

TEST(LiveDecrypt, MountedTargetsAndTheirPreselection) {
    struct Case {
        const char* name;
        QList<ExternalDrive> drives;
        QStringList expected;  // label@mount, in order
        std::optional<QString> preselected;
    };
    const std::vector<Case> cases = {
        {"two partitions, one recommended: it comes first and is chosen",
         {drive("Stick", {},
                {partition("DATA", "/media/data", 10), partition("TESLACAM", "/media/cam", 20, true)})},
         {"TESLACAM@/media/cam", "DATA@/media/data"},
         "/media/cam"},
        {"two unrecommended targets: none chosen",
         {drive("B", "/media/b", {}), drive("A", "/media/a", {})},
         {"A@/media/a", "B@/media/b"},
         {}},
        {"a drive without partitions but with a mount point",
         {drive("Whole", "/media/whole", {})},
         {"Whole@/media/whole"},
         "/media/whole"},
        {"nothing mounted anywhere",
         {drive("Idle", {}, {partition("P", {}, 5), partition("Q", "", 5)})},
         {},
         {}},
        {"an unlabelled partition carries the drive's name; a mounted partition hides the drive's own mount",
         {drive("Sandisk", "/media/sandisk", {partition({}, "/media/p1", 5), partition("", "/media/p2", 5)})},
         {"Sandisk@/media/p1", "Sandisk@/media/p2"},
         {}},
        {"a Tesla drive recommends its partitions",
         {drive("Car", {}, {partition("CAM", "/media/car", 5)}, true), drive("Aaa", "/media/aaa", {})},
         {"CAM@/media/car", "Aaa@/media/aaa"},
         "/media/car"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto targets = mountedTargetsFrom(c.drives);
        QStringList shown;
        for (const auto& t : targets) shown << t.label + "@" + t.mountPoint;
        EXPECT_EQ(shown, c.expected);
        const auto chosen = preselectedTarget(targets);
        EXPECT_EQ(chosen ? std::optional<QString>(chosen->mountPoint) : std::nullopt, c.preselected);
    }
    const auto huge = mountedTargetsFrom({drive("X", {}, {partition("BIG", "/m", ~quint64(0))})});
    ASSERT_EQ(huge.size(), 1);
    EXPECT_EQ(huge[0].sizeBytes, std::numeric_limits<qint64>::max()) << "saturates";
}

TEST(LiveDecrypt, ImageLabelsAndFailureTexts) {
    const std::pair<QString, QString> names[] = {
        {"/home/me/images/car.img", "car.img"},
        {"C:\\Users\\me\\car.dd", "car.dd"},
        {"/mixed\\path/to\\drive.iso", "drive.iso"},
        {"/images/folder/", "folder"},
        {"plain.raw", "plain.raw"},
        {"///", "///"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(pathBasename(path), name) << path.toStdString();

    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const AppLocalizations& m = AppLocalizations::of();
    const QString both = "Invalid filesystem: no FAT; IO error: short read";
    const std::pair<QString, QString> failures[] = {
        {"IO error: cannot open", m.liveDecryptErrorCannotOpenImage("IO error: cannot open")},
        {both, m.liveDecryptErrorNotFatVolume(both)},
        {"Access denied: /dev/sdb1", m.liveDecryptErrorDriveUnreadable("Access denied: /dev/sdb1")},
        {"File not found: /media/x", m.liveDecryptErrorDriveUnreadable("File not found: /media/x")},
        {"something else", m.homeScanFailed("something else")},
    };
    for (const auto& [error, shown] : failures)
        EXPECT_EQ(describeLiveDecryptFailure(error, m), shown) << error.toStdString();
}

// The project list's decrypt entry asks for a sign-in only without a valid token, and opens the picker
// only with one.
TEST_F(TeslaAuthTest, TheDecryptEntrySignsInFirstWhenNeeded) {
    restored();
    struct Case {
        const char* name;
        bool signedInBefore;
        bool signInGivesToken;
        bool screenStays;
        int expectedAsks;
        bool expected;
    };
    const Case cases[] = {
        {"signed in: straight to the picker", true, false, true, 0, true},
        {"signed out, the dialog signs in", false, true, true, 1, true},
        {"signed out, the dialog is closed", false, false, true, 1, false},
        {"the screen is gone meanwhile", false, true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth().invalidate();
        drainEvents();
        if (c.signedInBefore) {
            auto login = startLogin();
            host->finish(TeslaLoginResult::success(fresh("a.b.c")));
            ASSERT_TRUE(runToEnd(login.get()));
        }
        int asks = 0;
        auto signIn = [&]() -> QCoro::Task<void> {
            ++asks;
            if (c.signInGivesToken) {
                auto login = startLogin();
                host->finish(TeslaLoginResult::success(fresh("d.e.f")));
                auto waiting = login.get();
                co_await waiting;
            }
        };
        EXPECT_EQ(runToEnd(readyForLiveDecrypt(container, signIn, [&] { return c.screenStays; })),
                  c.expected);
        EXPECT_EQ(asks, c.expectedAsks);
    }
}

// Without a session bus libsecret reaches no Secret Service: the core keeps the token in its memory
// for this run, says so, and writes it to no file.
TEST(KeychainTeslaTokenStore, WithoutASecretServiceTheTokenStaysInTheCoresMemory) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    runTask(NativeBridge::instance().initialize());
    KeychainTeslaTokenStore store;
    EXPECT_EQ(runTask(store.storage()), TeslaTokenStorage::memory);
    const QString secret = QStringLiteral("eyJ.store-31c4.sig");
    const TeslaToken token(secret, at(1900000000));
    runTask(store.save(token));
    const auto loaded = runTask(store.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, token);
    EXPECT_EQ(runTask(store.storage()), TeslaTokenStorage::memory);
    for (QDirIterator it(work.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(secret.toUtf8())) << file.fileName().toStdString();
    }
    runTask(store.clear());
    EXPECT_FALSE(runTask(store.load()).has_value());
}

}  // namespace

// The sign-in window, 520 x 720 by its configuration, on a screen that shows less: cut to the screen with its
// frame, centred over the application's window, never past the screen's edges.
TEST(TeslaLoginPlacement, FitsTheScreenAndCentresOnTheApplication) {
    const QSize wanted(520, 720);
    const QMargins frame(1, 24, 1, 1);
    struct Case {
        QRect screen;
        std::optional<QRect> application;
        QRect expected;
    } cases[] = {
        // A 1024 x 700 screen with a 700-pixel window: the whole frame inside the screen.
        {QRect(0, 0, 1024, 700), QRect(0, 0, 1024, 700), QRect(251, 0, 520, 675)},
        // Room enough: the configured size, centred on the application.
        {QRect(0, 0, 1920, 1080), QRect(100, 100, 1280, 800), QRect(479, 127, 520, 720)},
        // Centred on a window near the screen's bottom right: pushed back inside.
        {QRect(0, 0, 1920, 1080), QRect(1500, 700, 400, 300), QRect(1398, 335, 520, 720)},
        // No application window: the screen's centre.
        {QRect(0, 0, 1280, 800), std::nullopt, QRect(379, 27, 520, 720)},
        // A second screen to the right.
        {QRect(1920, 0, 1024, 700), QRect(1920, 0, 1024, 700), QRect(2171, 0, 520, 675)},
    };
    for (const Case& c : cases) {
        const QRect placed = teslaLoginWindowPlacement(wanted, c.screen, c.application, frame);
        EXPECT_EQ(placed, c.expected) << c.screen.width() << "x" << c.screen.height();
        const QRect withFrame(placed.topLeft(), placed.size().grownBy(frame));
        EXPECT_TRUE(c.screen.contains(withFrame)) << "the whole window is on its screen";
    }
}
