/*
 * Repeats asynchronous, synchronous and streaming calls many times over, so that a fault in
 * releasing replies or closing ports, which one call could hide, gets many chances to show. Most
 * calls name projects or handles that do not exist, which makes the core answer at once with
 * false, nothing or an error and needs no fixture. The tests share one core, so a setting changed
 * by one is still there for the next.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core_api.h"
#include "core_suite.h"

namespace {

// The application makes every call in one process: hundreds of calls of each kind
// must leave the bridge intact (memory checkers see any release too many).
int rounds() {
    // An unset or non-numeric variable reads as 0, so it falls back to 300, as a negative number
    // does.
    const int configured = qEnvironmentVariableIntValue("BRIDGE_CALL_ROUNDS");
    return configured > 0 ? configured : 300;
}

// Counts the items up to the end of the stream; a failure puts its text in *error and the items
// before it still count. The stream is taken by value so that the coroutine keeps it alive while
// suspended, and the error string must outlive the task.
template <class T>
QCoro::Task<int> drain(std::shared_ptr<CoreStream<T>> stream, QString* error) {
    int items = 0;
    try {
        while (auto item = co_await stream->next()) ++items;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
    }
    co_return items;
}

class ManyCalls : public CoreSuite {};

TEST_F(ManyCalls, AsynchronousCallsOfEveryResultKind) {
    const core_api::ProjectId missing(QStringLiteral("no-such-project"));
    for (int i = 0; i < rounds(); ++i) {
        EXPECT_FALSE(runTask(core_api::telemetryEnabled()));
        runTask(core_api::diagnosticLog(QStringLiteral("info"), QStringLiteral("round %1").arg(i)));
        // An unknown project is no error here: the answer is simply false.
        EXPECT_FALSE(runTask(core_api::cancelScan(missing)));
        EXPECT_FALSE(failureOf(core_api::runPlayableSection(QStringLiteral("no-handle"))).isEmpty());
        EXPECT_FALSE(failureOf(core_api::loadScopedClips(
                                   missing, core_api::SourcePath(QStringLiteral("/nowhere.img"))))
                         .isEmpty());
    }
}

TEST_F(ManyCalls, SynchronousCalls) {
    const core_api::ProjectId missing(QStringLiteral("no-such-project"));
    QSet<QString> runIds;
    for (int i = 0; i < rounds(); ++i) {
        EXPECT_FALSE(core_api::scanProgress(missing).has_value());
        runIds.insert(core_api::nextMlRunId());
        const core_api::OperationId operation(QStringLiteral("export-many-%1").arg(i));
        core_api::beginExportOperation(operation);
        core_api::cancelExportOperation(operation);
        core_api::endExportOperation(operation);
        // A handle is given out even for a missing project; the failure comes only when the
        // section is run.
        const QString handle =
            core_api::beginPlayableSection(missing, QStringLiteral("c"), core_api::SourcePath());
        EXPECT_FALSE(handle.isEmpty());
        EXPECT_FALSE(failureOf(core_api::runPlayableSection(handle)).isEmpty());
    }
    // The set drops duplicates, so one repeated id in 300 rounds would leave 299.
    EXPECT_EQ(runIds.size(), rounds());
}

TEST_F(ManyCalls, StreamsEndEveryTime) {
    const core_api::ProjectId missing(QStringLiteral("no-such-project"));
    for (int i = 0; i < rounds(); ++i) {
        QString error;
        const int items = runTask(drain(core_api::automaticallySalvageResultsProgress(missing), &error));
        // The stream may end normally or fail at once, but not fail after it has delivered items.
        EXPECT_TRUE(error.isEmpty() || items == 0) << error.toStdString();
        QString failure;
        runTask(drain(core_api::generateEncryptedPreviewsOfflineProgress(missing, core_api::SourcePath()),
                      &failure));
        // An error is acceptable only if the core reported it as such; a panic has another prefix
        // and fails the test.
        EXPECT_TRUE(failure.isEmpty() || failure.startsWith("CoreErrorException(")) << failure.toStdString();
    }
}

TEST_F(ManyCalls, CallsInFlightTogetherAndCallsDroppedBeforeTheirReply) {
    // A stored "on" (not the default) shows that every reply really came from the core.
    ASSERT_TRUE(runTask(core_api::setApproximatePreviewEnabled(true)));
    // All calls are started before the first is awaited, so their replies are outstanding together
    // and each must find its own task.
    std::vector<QCoro::Task<bool>> inFlight;
    for (int i = 0; i < rounds(); ++i) inFlight.push_back(core_api::approximatePreviewEnabled());
    for (auto& task : inFlight) EXPECT_TRUE(runTask(std::move(task)));

    // Nobody waits for these any more; their replies arrive to closed ports.
    for (int i = 0; i < rounds(); ++i) {
        // Both objects go out of scope at the end of the round without being awaited.
        auto dropped = core_api::telemetryEnabled();
        auto stream = core_api::automaticallySalvageResultsProgress(core_api::ProjectId(QStringLiteral("x")));
    }
    // Half a second of event handling gives late replies time to arrive; the call after it shows
    // that the bridge still works.
    QDeadlineTimer settle(500);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(runTask(core_api::telemetryEnabled()));
}

}  // namespace
