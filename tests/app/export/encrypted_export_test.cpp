#include "workflows/export/encrypted_export.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_localizations.h"
#include "english_texts.h"
#include "providers/app_state_provider.h"
#include "qt_printers.h"
#include "state/provider_container.h"
#include "task_runner.h"

namespace {

using core_bridge::BatchDecryptResult;
using core_bridge::SelectedKeyReadiness;
using testing_support::runToEnd;

using testing_support::english;

TeslaToken token() {
    return TeslaToken(QStringLiteral("a.b.c"), QDateTime::currentDateTimeUtc().addSecs(3600));
}

BatchDecryptResult saved(qint64 n) {
    BatchDecryptResult r;
    r.requested = n;
    r.saved = n;
    return r;
}

// The encrypted part over a real application state, each dialog and core answer recorded or scripted.
struct Flow {
    state::ProviderContainer container;
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    std::optional<SelectedKeyReadiness> readiness;
    QString readinessError;
    std::optional<TeslaToken> held;
    std::optional<TeslaToken> afterSignIn;
    std::optional<QString> answer;
    std::function<BatchDecryptResult()> decryptAnswer = [] { return saved(0); };

    QStringList log;
    QStringList decrypted;
    std::optional<QString> tokenSent;
    std::optional<std::pair<qint64, qint64>> choiceCounts;
    QList<std::pair<std::optional<QString>, QString>> shown;
    int rejected = 0;
    int reloads = 0;
    bool progressOpen = false;
    std::function<void()> progressCancel;
    QStringList cancelled;

    Flow() { appState.openProject(Project::create("p", "P", "/media/TESLA", ProjectSource::image)); }

    EncryptedExportServices services() {
        EncryptedExportServices s;
        s.readiness = [this](QString, QString, QStringList, QString) -> QCoro::Task<SelectedKeyReadiness> {
            log << "readiness";
            if (!readinessError.isEmpty()) throw std::runtime_error(readinessError.toStdString());
            co_return *readiness;
        };
        s.decrypt = [this](QStringList ids, QString, std::function<void(const DecryptOutcomes&)>,
                           std::shared_ptr<ExportOperation>, QString, QString, QStringList,
                           std::optional<QString> text) -> QCoro::Task<BatchDecryptResult> {
            log << "decrypt";
            decrypted = ids;
            tokenSent = text;
            co_return decryptAnswer();
        };
        s.validToken = [this] { return held; };
        s.rejectCredential = [this](std::optional<TeslaToken> t) -> QCoro::Task<void> {
            if (t) ++rejected;
            held.reset();
            co_return;
        };
        s.reload = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            ++reloads;
            co_return QList<RecoveredClip>{};
        };
        return s;
    }
    EncryptedExportDialogs dialogs() {
        EncryptedExportDialogs d;
        d.mounted = [] { return true; };
        d.showMessage = [this](QString message, std::optional<QString> title,
                               std::shared_ptr<MixedExportProgress>) {
            shown.append({title, message});
        };
        d.chooseKeys = [this](qint64 savable, qint64 locked) -> QCoro::Task<std::optional<QString>> {
            log << "choice";
            choiceCounts = std::pair{savable, locked};
            co_return answer;
        };
        d.signIn = [this]() -> QCoro::Task<void> {
            log << "sign-in";
            held = afterSignIn;
            co_return;
        };
        d.openProgress = [this](std::shared_ptr<MixedExportProgress>, QString,
                                std::function<void()> cancel) -> std::function<void()> {
            progressOpen = true;
            progressCancel = cancel;
            return [this] { progressOpen = false; };
        };
        return d;
    }
    bool run(QStringList ids, qint64 plain) {
        QStringList all = ids;
        for (qint64 i = 0; i < plain; ++i) all << QStringLiteral("plain%1").arg(i);
        auto progress = std::make_shared<MixedExportProgress>(ids.size(), plain, all);
        auto operation = std::make_shared<ExportOperation>(
            QStringLiteral("export-p"), [](const QString&) {}, [this](const QString& id) { cancelled << id; },
            [](const QString&) {});
        operation->start();
        return runToEnd(decryptAndExportSelection(appState, services(), dialogs(), QStringLiteral("p"),
                                                  QStringLiteral("/img"), QStringLiteral("/out"), ids,
                                                  progress, operation, [] { return true; }));
    }
};

TEST(EncryptedExport, ReadinessAnswersDecideWhatIsDecrypted) {
    const AppLocalizations& m = english();
    const QStringList ids = {"e1", "e2", "e3"};
    struct Case {
        const char* name;
        SelectedKeyReadiness readiness;
        qint64 plain;
        bool signedIn;
        std::optional<QString> answer;
        bool signInGivesToken;
        bool expected;
        QStringList expectedLog;
        QStringList expectedDecrypted;
        std::optional<std::pair<qint64, qint64>> expectedChoice;
        std::optional<QString> expectedTitle;
        QString expectedMessage;
    } cases[] = {
        {"all ready",
         {ids, {}, {}},
         0,
         false,
         {},
         false,
         true,
         {"readiness", "decrypt"},
         ids,
         {},
         {},
         m.batchDecryptSummary(3, 3)},
        {"unavailable keys stop the export",
         {{"e1"}, {"e2"}, {{"e2", "no key for e2"}, {"e3", "no key for e3"}}},
         2,
         false,
         {},
         false,
         false,
         {"readiness"},
         {},
         {},
         m.selectedExportUnavailableTitle(),
         "no key for e2\nno key for e3"},
        {"signed in already: no question",
         {{"e1"}, {"e2", "e3"}, {}},
         1,
         true,
         {},
         false,
         true,
         {"readiness", "decrypt"},
         ids,
         {},
         {},
         m.batchDecryptSummary(3, 3)},
        {"choice backed out",
         {{"e1"}, {"e2", "e3"}, {}},
         2,
         false,
         {},
         false,
         false,
         {"readiness", "choice"},
         {},
         std::pair<qint64, qint64>{3, 2},
         {},
         {}},
        {"save available files",
         {{"e1"}, {"e2", "e3"}, {}},
         2,
         false,
         "local",
         false,
         true,
         {"readiness", "choice", "decrypt"},
         {"e1"},
         std::pair<qint64, qint64>{3, 2},
         m.selectedExportPendingTitle(),
         m.batchDecryptSummary(1, 1) + "\n\n" + m.selectedKeysDeferred(2)},
        {"save available with none ready: only the deferred count",
         {{}, ids, {}},
         2,
         false,
         "local",
         false,
         true,
         {"readiness", "choice"},
         {},
         std::pair<qint64, qint64>{2, 3},
         m.selectedExportPendingTitle(),
         m.selectedKeysDeferred(3)},
        {"log in and get a token",
         {{"e1"}, {"e2", "e3"}, {}},
         0,
         false,
         "login",
         true,
         true,
         {"readiness", "choice", "sign-in", "decrypt"},
         ids,
         std::pair<qint64, qint64>{1, 2},
         {},
         m.batchDecryptSummary(3, 3)},
        {"log in without a token",
         {{"e1"}, {"e2", "e3"}, {}},
         0,
         false,
         "login",
         false,
         false,
         {"readiness", "choice", "sign-in"},
         {},
         std::pair<qint64, qint64>{1, 2},
         m.selectedExportPendingTitle(),
         m.batchDecryptLoginRequired()},
        {"nothing else to save: straight to sign-in",
         {{}, ids, {}},
         0,
         false,
         {},
         true,
         true,
         {"readiness", "sign-in", "decrypt"},
         ids,
         {},
         {},
         m.batchDecryptSummary(3, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f;
        f.readiness = c.readiness;
        if (c.signedIn) f.held = token();
        if (c.signInGivesToken) f.afterSignIn = token();
        f.answer = c.answer;
        f.decryptAnswer = [&] {
            auto r = saved(f.decrypted.size());
            r.requested = f.decrypted.size();
            return r;
        };
        const qint64 plainCount = c.plain;
        EXPECT_EQ(f.run(ids, plainCount), c.expected);
        EXPECT_EQ(f.log, c.expectedLog);
        EXPECT_EQ(f.decrypted, c.expectedDecrypted);
        EXPECT_EQ(f.choiceCounts, c.expectedChoice);
        if (c.expectedMessage.isEmpty()) {
            EXPECT_TRUE(f.shown.isEmpty());
        } else {
            ASSERT_EQ(f.shown.size(), 1);
            EXPECT_EQ(f.shown[0].first, c.expectedTitle);
            EXPECT_EQ(f.shown[0].second, c.expectedMessage);
        }
        if (f.log.contains("decrypt")) {
            EXPECT_EQ(f.tokenSent.has_value(), f.held.has_value());
            EXPECT_EQ(f.reloads, 1);
        }
        EXPECT_FALSE(f.progressOpen);
    }
}

TEST(EncryptedExport, DecryptOutcomesSetTitleResultAndForgetARefusedToken) {
    const AppLocalizations& m = english();
    struct Case {
        const char* name;
        std::function<BatchDecryptResult()> decrypt;
        bool expected;
        int expectedRejected;
        std::optional<QString> expectedTitle;
        QString expectedMessage;
    } cases[] = {
        {"refused by the key service",
         [] {
             auto r = saved(0);
             r.requested = 2;
             r.failed = 2;
             r.keyFetchStatus = "http_401";
             return r;
         },
         true, 1, m.selectedExportUnavailableTitle(),
         m.batchDecryptSummary(0, 2) + " " + m.exportOutcomeCounts(0, 2, 0)},
        {"token expired stops the export",
         [] {
             auto r = saved(1);
             r.requested = 2;
             r.stopError = "Token Expired";
             return r;
         },
         false, 1, m.selectedExportIssuesTitle(), "Token Expired\n\n" + m.batchDecryptSummary(1, 2)},
        {"cancelled",
         [] {
             auto r = saved(0);
             r.requested = 2;
             r.skipped = 2;
             r.stopped = true;
             r.stopError = "operation cancelled";
             return r;
         },
         false, 0, m.selectedExportPendingTitle(),
         m.exportStoppedPending() + "\n\n" + m.batchDecryptSummary(0, 2)},
        {"renamed and estimated timing",
         [] {
             auto r = saved(2);
             r.rows = {{QString("a (1).mp4"), "e1", {}, "published"},
                       {{}, "e2", {}, "repaired_timing_estimated"}};
             return r;
         },
         true,
         0,
         {},
         m.batchDecryptSummary(2, 2) + "\n\n" + m.exportCollisionNotice(1) + "\n\n" +
             m.batchDecryptTimingWarning()},
        {"core call fails", []() -> BatchDecryptResult { throw std::runtime_error("disk vanished"); }, true,
         0, m.selectedExportUnavailableTitle(), "disk vanished"},
        {"core call fails with 401",
         []() -> BatchDecryptResult { throw std::runtime_error("HTTP 401 from key service"); }, true, 1,
         m.selectedExportUnavailableTitle(), "HTTP 401 from key service"},
        {"core call cancelled",
         []() -> BatchDecryptResult { throw std::runtime_error("operation cancelled"); }, false, 0,
         m.selectedExportPendingTitle(), "operation cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f;
        f.readiness = SelectedKeyReadiness{{}, {"e1", "e2"}, {}};
        f.held = token();
        f.decryptAnswer = c.decrypt;
        EXPECT_EQ(f.run({"e1", "e2"}, 1), c.expected);
        EXPECT_EQ(f.rejected, c.expectedRejected);
        EXPECT_EQ(f.held.has_value(), c.expectedRejected == 0);
        ASSERT_EQ(f.shown.size(), 1);
        EXPECT_EQ(f.shown[0].first, c.expectedTitle);
        EXPECT_EQ(f.shown[0].second, c.expectedMessage);
        EXPECT_FALSE(f.progressOpen);
    }
}

TEST(EncryptedExport, ReadinessFailureStopsWithItsTitle) {
    const AppLocalizations& m = english();
    const std::pair<QString, QString> cases[] = {{"operation cancelled", m.selectedExportPendingTitle()},
                                                 {"image unreadable", m.selectedExportUnavailableTitle()}};
    for (const auto& [error, title] : cases) {
        Flow f;
        f.readinessError = error;
        EXPECT_FALSE(f.run({"e1"}, 1));
        EXPECT_EQ(f.log, QStringList{"readiness"});
        ASSERT_EQ(f.shown.size(), 1);
        EXPECT_EQ(f.shown[0].first, title);
        EXPECT_EQ(f.shown[0].second, error);
    }
}

// The progress dialog's cancel reaches the export's operation while the decrypt runs.
TEST(EncryptedExport, TheProgressDialogsCancelStopsTheOperation) {
    Flow flow;
    flow.readiness = SelectedKeyReadiness{{"e1", "e2"}, {}, {}};
    flow.decryptAnswer = [&flow] {
        flow.progressCancel();
        BatchDecryptResult r = saved(1);
        r.stopped = true;
        r.stopError = QStringLiteral("operation cancelled");
        return r;
    };
    EXPECT_FALSE(flow.run({"e1", "e2"}, 0));
    EXPECT_EQ(flow.cancelled, QStringList{"export-p"});
    EXPECT_FALSE(flow.progressOpen);
    ASSERT_EQ(flow.shown.size(), 1);
    EXPECT_TRUE(flow.shown[0].second.startsWith(english().exportStoppedPending()))
        << flow.shown[0].second.toStdString();
}

}  // namespace
