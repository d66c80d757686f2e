/*
 * Exercises the two halves of the log: `_write` hands an error line to the replaceable static
 * `sink`, and `_toCore` must quietly drop a line while the core is not loaded. The sink is shared
 * by the whole process, so a test that replaces it has to put `_toCore` back.
 */
#include "services/diagnostics/diagnostic_log.h"

#include <gtest/gtest.h>

#include "async/shared_future.h"
#include "core_bridge/core_lib.h"
#include "qt_printers.h"
#include "task_runner.h"

using testing_support::runToEnd;

namespace {

TEST(DiagnosticLog, EntriesBeforeTheCoreIsLoadedAreDroppedWithoutFailing) {
    ASSERT_FALSE(CoreLib::instance().isInitialized());
    // Reaching the core here would fail with the bridge's not-initialised error.
    EXPECT_NO_THROW(runToEnd(DiagnosticLog::_toCore(QStringLiteral("error"), QStringLiteral("early"))));
    EXPECT_NO_THROW(DiagnosticLog::_write(QStringLiteral("early")));
}

TEST(DiagnosticLog, WriteSendsErrorLevelAndNeverWaits) {
    std::vector<QString> seen;
    // Stays pending, so the sink's task is still suspended when `_write` returns.
    async::Completer<void> never;
    DiagnosticLog::sink = [&](QString level, QString message) -> QCoro::Task<void> {
        seen.push_back(level + QLatin1Char('|') + message);
        co_await never.future();
    };
    DiagnosticLog::_write(QStringLiteral("Export failed"));
    EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("error|Export failed")});
    never.fail(std::make_exception_ptr(std::runtime_error("late failure is ignored")));
    // The lambda refers to this test's locals and must not outlive them.
    DiagnosticLog::sink = nullptr;
    EXPECT_NO_THROW(DiagnosticLog::_write(QStringLiteral("no sink")));
    DiagnosticLog::sink = &DiagnosticLog::_toCore;
}

}  // namespace
