#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "providers/ml_classifier_provider.h"
#include "qt_printers.h"
#include "services/diagnostics/thumbnail_receipts.h"
#include "services/export/export_error_text.h"
#include "task_runner.h"

namespace {

using testing_support::runToEnd;

TEST(ExportErrorText, CodesBecomeMessagesOtherTextsPassThrough) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    const std::vector<std::tuple<QString, qint64, QString>> cases = {
        {"open failed: scoped_raw_database_busy", 0, m.rawProjectDatabaseBusy()},
        {"scoped_raw_database_busy", 0, m.rawProjectDatabaseBusy()},
        {"xscoped_raw_database_busy", 0, "xscoped_raw_database_busy"},
        {"scoped_raw_database_busy_more", 0, "scoped_raw_database_busy_more"},
        {"(scoped_raw_hold_unavailable)", 0, m.rawHoldUnavailable()},
        {"scoped_raw_hold_refused:otherApp", 0, m.rawHoldBusyApp()},
        {"scoped_raw_hold_refused:nobody", 0, m.rawHoldUnavailable()},
        {"failed scoped_raw_hold_refused:otherApp", 0, "failed scoped_raw_hold_refused:otherApp"},
        {"selected scoped sidecar parent is unproven", 0, "selected scoped sidecar parent is unproven"},
        {"  selected scoped sidecar parent is unproven ", 3, m.exportSavedEventDetailsUnmatched()},
        {"scoped_raw_source_mismatch and source_in_use: x", 0, m.rawOriginalSourceRequired()},
        {"source_in_use without colon", 0, "source_in_use without colon"},
        {"", 0, ""},
    };
    for (const auto& [text, saved, expected] : cases)
        EXPECT_EQ(exportErrorText(m, text, saved), expected) << text.toStdString();
}

TEST(ExportErrorText, AMountedDriveIsNamedByItsFolderOnLinuxOnly) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    const QString mounted =
        QStringLiteral("scoped_raw_hold_refused:otherApp (mounted at /media/ann/TESLA DRIVE)");
    struct Case {
        HostPlatform platform;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {HostPlatform::linuxOs, mounted, m.rawHoldMounted(QStringLiteral("/media/ann/TESLA DRIVE"))},
        {HostPlatform::macOs, mounted, m.rawHoldBusyApp()},
        {HostPlatform::windows, mounted, m.rawHoldBusyApp()},
        {HostPlatform::linuxOs, QStringLiteral("scoped_raw_hold_refused:otherApp"), m.rawHoldBusyApp()},
        {HostPlatform::linuxOs, QStringLiteral("scoped_raw_hold_refused:nobody (mounted at )"),
         m.rawHoldUnavailable()},
        {HostPlatform::linuxOs, QStringLiteral("scoped_raw_release_failed:/dev/sdb (EIO)"),
         m.rawHoldReleaseFailed(QStringLiteral("/dev/sdb"))},
        {HostPlatform::linuxOs, QStringLiteral("key_service_unreachable: the key service answered HTTP 503"),
         m.keyServiceUnreachable()},
    };
    for (const Case& c : cases) {
        const QString text = exportErrorText(m, c.text, 0, c.platform);
        EXPECT_EQ(text, c.expected) << c.text.toStdString();
        if (c.platform == HostPlatform::linuxOs) {
            EXPECT_FALSE(text.contains(QLatin1String("macOS"))) << c.text.toStdString();
        }
    }
    EXPECT_EQ(mountPointOfHoldDetail(QStringLiteral("mounted at /mnt/x")), QStringLiteral("/mnt/x"));
    EXPECT_EQ(mountPointOfHoldDetail(QStringLiteral("mounted at ")), std::nullopt);
    EXPECT_EQ(mountPointOfHoldDetail(QStringLiteral("scoped_raw_source_mismatch")), std::nullopt);
}

TEST(ThumbnailReceipts, OffUnlessSwitchedOnAndAtMost256) {
    QStringList lines;
    ThumbnailCycleObservation off(false, [&](const QString& l) { lines << l; });
    EXPECT_EQ(off.begin(3), nullptr);
    ThumbnailCycleObservation on(true, [&](const QString& l) { lines << l; });
    for (int i = 0; i < ThumbnailCycleObservation::kMaxCycles; ++i) ASSERT_NE(on.begin(1), nullptr);
    EXPECT_EQ(on.begin(1), nullptr) << "the 257th batch writes no receipt";
}

TEST(ThumbnailReceipts, ReceiptCountsCallsErrorsAndRowsInOrder) {
    QStringList lines;
    ThumbnailCycleObservation on(true, [&](const QString& l) { lines << l; });
    auto cycle = on.begin(25);
    auto ok = []() -> QCoro::Task<int> { co_return 1; };
    auto failing = []() -> QCoro::Task<int> {
        throw std::runtime_error("busy");
        co_return 0;
    };
    runToEnd(cycle->awaitCall<int>("plain_bridge", ok));
    EXPECT_THROW(runToEnd(cycle->awaitCall<int>("plain_bridge", failing)), std::runtime_error);
    runToEnd(cycle->awaitCall<int>("persist", ok));
    cycle->countRow("labelled");
    cycle->countRow("labelled");
    cycle->callback([] {});
    cycle->finish(false, false);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject r = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    EXPECT_EQ(r.value("requested").toInt(), 25);
    EXPECT_EQ(r.value("calls").toObject().value("plain_bridge").toInt(), 2);
    EXPECT_EQ(r.value("errors").toObject().value("plain_bridge").toInt(), 1);
    EXPECT_EQ(r.value("successful_returns").toObject().value("plain_bridge").toInt(), 1);
    EXPECT_EQ(r.value("successful_returns").toObject().value("persist").toInt(), 1);
    EXPECT_EQ(r.value("persist_rows").toObject().value("labelled").toInt(), 2);
    EXPECT_EQ(r.value("next_submit_gaps").toInt(), 1) << "the second decode call follows a delivery";
    EXPECT_FALSE(r.value("cancelled_or_stale").toBool());
    EXPECT_TRUE(lines[0].startsWith("{\"receipt\":")) << lines[0].toStdString();
    EXPECT_LT(lines[0].indexOf("\"calls\""), lines[0].indexOf("\"errors\""));
}

// A fake core for the classifier: eligibility, start, and progress that finishes after some polls.
struct FakeClassifierCore {
    qint64 eligible = 3;
    int polls = 0, starts = 0, cancels = 0;
    int pollsUntilDone = 3;
    MlClassifierCore core() {
        MlClassifierCore c;
        c.nextMlRunId = [] { return QStringLiteral("run-1"); };
        c.getStats = [this](QString) -> QCoro::Task<core_bridge::MlClassificationStats> {
            co_return core_bridge::MlClassificationStats{0, 0, eligible, 0};
        };
        c.start = [this](QString, QString) -> QCoro::Task<void> {
            ++starts;
            co_return;
        };
        c.getProgress = [this](QString) -> QCoro::Task<core_bridge::MlClassificationProgress> {
            ++polls;
            core_bridge::MlClassificationProgress p;
            p.total = 3;
            p.attempted = std::min<qint64>(polls, 3);
            p.done = polls >= pollsUntilDone;
            if (p.done) eligible = 0;
            co_return p;
        };
        c.cancel = [this](QString, QString) -> QCoro::Task<bool> {
            ++cancels;
            co_return true;
        };
        return c;
    }
};

TEST(MlClassifier, FreshVisitRunsToTheEndWithReceipts) {
    async::FakeClock clock;
    FakeClassifierCore fake;
    QStringList events;
    MlDiagnosticReceipts receipts(true, [&](const QString& l) {
        events << QJsonDocument::fromJson(l.toUtf8()).object().value("event").toString();
    });
    state::ProviderContainer container({mlClassifierProvider.overrideWith([&](const QString& id) {
        return std::make_shared<MlClassifierNotifier>(
            id, fake.core(), std::shared_ptr<async::Clock>(&clock, [](auto*) {}), &receipts);
    })});
    auto notifier = state::notifierHandleOf(container, mlClassifierProvider(QStringLiteral("@scope-v1-p")));
    QList<std::pair<qint64, qint64>> reports;
    runToEnd(notifier->finishFreshVisit([] { return true; },
                                        [&](qint64 d, qint64 t) {
                                            reports.append({d, t});
                                        },
                                        "5"),
             &clock);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_FALSE(notifier->state().running);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last(), std::make_pair(qint64(3), qint64(3)));
    EXPECT_EQ(events.first(), QStringLiteral("classifier_start_requested"));
    EXPECT_TRUE(events.contains("classifier_terminal"));
    // A second start while nothing is eligible reserves, finds nothing and starts no core run.
    events.clear();
    EXPECT_FALSE(runToEnd(notifier->startIfNeeded([] { return true; }, "6"), &clock));
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(events, QStringList({"classifier_start_requested", "classifier_zero_eligible_completed"}));
}

TEST(MlClassifier, CancelProjectStopsTheRunAndAsksTheCoreOnce) {
    async::FakeClock clock;
    FakeClassifierCore fake;
    fake.pollsUntilDone = 1000;
    MlDiagnosticReceipts receipts(false, {});
    state::ProviderContainer container({mlClassifierProvider.overrideWith([&](const QString& id) {
        return std::make_shared<MlClassifierNotifier>(
            id, fake.core(), std::shared_ptr<async::Clock>(&clock, [](auto*) {}), &receipts);
    })});
    auto notifier = state::notifierHandleOf(container, mlClassifierProvider(QStringLiteral("@scope-v1-q")));
    EXPECT_TRUE(runToEnd(notifier->startIfNeeded([] { return true; }, "1"), &clock));
    EXPECT_TRUE(notifier->state().running);
    EXPECT_FALSE(runToEnd(notifier->startIfNeeded([] { return true; }, "1"), &clock))
        << "a run is in progress";
    MlClassifierNotifier::cancelProject(QStringLiteral("@scope-v1-q"));
    testing_support::drainEvents();
    EXPECT_FALSE(notifier->state().running);
    EXPECT_TRUE(notifier->cancelRequested);
    EXPECT_EQ(fake.cancels, 1);
    MlClassifierNotifier::cancelProject(QStringLiteral("@scope-v1-unknown"));
}

}  // namespace
