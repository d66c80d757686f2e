/*
 * Checks the coroutine helpers: detached work, futures with many waiters, the clocks and deferred
 * calls. Most tests start a coroutine that suspends on a FakeClock or a Completer, look at the
 * state while it waits, then move the clock or settle the completer and look again. Those steps
 * resume the waiters inside the call itself, so the checks follow without an event loop turn. Only
 * the system clock and afterFrame tests depend on real events.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include "async/clock.h"
#include "async/fake_clock.h"
#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "task_runner.h"

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::runToEnd;

namespace {

// The error is thrown after the first suspension, when fireAndForget() has already returned, so no
// caller is left to catch it and the handler is the only way to see it.
TEST(FireAndForget, ErrorThrownAfterAWaitIsReportedWithItsName) {
    async::FakeClock clock;
    std::vector<std::pair<QString, QString>> reported;
    async::setUnhandledErrorHandler(
        [&](const QString& what, const QString& error) { reported.emplace_back(what, error); });
    bool reachedEnd = false;
    auto work = [](async::FakeClock& c, bool& flag) -> QCoro::Task<int> {
        co_await c.sleep(50ms);
        flag = true;
        throw std::runtime_error("boom");
        co_return 1;
    };
    async::fireAndForget(work(clock, reachedEnd), QStringLiteral("update check"));
    EXPECT_TRUE(reported.empty());
    clock.advance(50ms);
    EXPECT_TRUE(reachedEnd);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, QStringLiteral("update check"));
    EXPECT_EQ(reported[0].second, QStringLiteral("boom"));
    // The handler is shared by the whole process and refers to a local vector, so it must be
    // removed before that vector goes out of scope.
    async::setUnhandledErrorHandler(nullptr);
}

TEST(FireAndForget, SuccessfulWorkReportsNothing) {
    int reported = 0;
    async::setUnhandledErrorHandler([&](const QString&, const QString&) { ++reported; });
    // Finishes without suspending, so a report would already have been made when the count is
    // checked.
    auto work = []() -> QCoro::Task<void> { co_return; };
    async::fireAndForget(work(), QStringLiteral("quiet"));
    EXPECT_EQ(reported, 0);
    async::setUnhandledErrorHandler(nullptr);
}

// Two waiters join before the result exists and one after. The third gets the stored result at
// once, and the run counter shows that the work was not started again for it.
TEST(SharedFuture, EveryWaiterGetsTheOneResult) {
    async::FakeClock clock;
    int runs = 0;
    auto produce = [](async::FakeClock& c, int& counter) -> QCoro::Task<QString> {
        ++counter;
        co_await c.sleep(10ms);
        co_return QStringLiteral("done");
    };
    async::SharedFuture<QString> shared(produce(clock, runs));
    std::vector<QString> results;
    auto waiter = [](async::SharedFuture<QString> f, std::vector<QString>& out) -> QCoro::Task<void> {
        out.push_back(co_await f);
    };
    auto w1 = waiter(shared, results);
    auto w2 = waiter(shared, results);
    EXPECT_TRUE(results.empty());
    clock.advance(10ms);
    auto w3 = waiter(shared, results);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(results,
              (std::vector<QString>{QStringLiteral("done"), QStringLiteral("done"), QStringLiteral("done")}));
}

// The one failure is thrown anew in each waiter, and it stays in the future: resultNow() throws it
// again afterwards.
TEST(SharedFuture, ErrorReachesEveryWaiter) {
    async::Completer<int> completer;
    auto future = completer.future();
    int failures = 0;
    auto waiter = [](async::SharedFuture<int> f, int& count) -> QCoro::Task<void> {
        try {
            co_await f;
        } catch (const std::runtime_error&) {
            ++count;
        }
    };
    auto w1 = waiter(future, failures);
    auto w2 = waiter(future, failures);
    completer.fail(std::make_exception_ptr(std::runtime_error("refused")));
    EXPECT_EQ(failures, 2);
    EXPECT_TRUE(future.hasError());
    EXPECT_THROW(future.resultNow(), std::runtime_error);
}

// The first outcome wins. A later value or error is ignored without throwing, so the future still
// gives 1.
TEST(SharedFuture, CompleterSettlesOnce) {
    async::Completer<int> completer;
    completer.complete(1);
    completer.complete(2);
    completer.fail(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(runToEnd(completer.future().get()), 1);
    async::Completer<void> done;
    done.complete();
    runToEnd(done.future().get());
}

// The clock stops at each deadline on its way instead of jumping to the end: the callback reads
// 250 and 500, not 600. The third tick would be due at 750 and so does not run.
TEST(FakeClock, SleepsAndTimersFireInDeadlineOrder) {
    async::FakeClock clock;
    std::vector<QString> order;
    auto sleeper = [](async::FakeClock& c, std::vector<QString>& log, std::chrono::milliseconds d,
                      QString name) -> QCoro::Task<void> {
        co_await c.sleep(d);
        log.push_back(name);
    };
    auto a = sleeper(clock, order, 300ms, QStringLiteral("sleep300"));
    auto b = sleeper(clock, order, 100ms, QStringLiteral("sleep100"));
    // The handle must be kept, since destroying it cancels the timer.
    auto timer = clock.startPeriodic(250ms, [&] {
        order.push_back(QStringLiteral("tick@") + QString::number(clock.monotonic().count()));
    });
    clock.advance(600ms);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("sleep100"), QStringLiteral("tick@250"),
                                           QStringLiteral("sleep300"), QStringLiteral("tick@500")}));
    EXPECT_EQ(clock.monotonic(), 600ms);
    EXPECT_EQ(clock.now(), QDateTime(QDate(2024, 1, 1), QTime(12, 0)).addMSecs(600));
}

// The single shot is due at 50 ms, but its handle dies with the inner scope before the clock
// moves. The periodic timer fires at 100 and 200 ms within the first 250, then no more once
// stopped.
TEST(FakeClock, StoppedOrDestroyedTimersNeverFire) {
    async::FakeClock clock;
    int periodic = 0;
    int single = 0;
    auto timer = clock.startPeriodic(100ms, [&] { ++periodic; });
    {
        auto once = clock.startSingleShot(50ms, [&] { ++single; });
    }
    clock.advance(250ms);
    EXPECT_EQ(periodic, 2);
    EXPECT_EQ(single, 0);
    timer->stop();
    EXPECT_FALSE(timer->isActive());
    clock.advance(1s);
    EXPECT_EQ(periodic, 2);
}

TEST(FakeClock, SixHundredOneSecondRetriesRunInVirtualTime) {
    async::FakeClock clock;
    auto retry = [](async::FakeClock& c) -> QCoro::Task<int> {
        int attempts = 0;
        while (attempts < 600) {
            ++attempts;
            co_await c.sleep(1s);
        }
        co_return attempts;
    };
    // Nothing else moves this clock, so runToEnd() needs it as an argument to get past each sleep;
    // ten minutes of retries then take no real waiting.
    EXPECT_EQ(runToEnd(retry(clock), &clock), 600);
    EXPECT_EQ(clock.monotonic(), 600s);
}

TEST(SystemClock, SleepAndSingleShotComplete) {
    auto clock = async::Clock::system();
    runToEnd(clock->sleep(1ms));
    bool fired = false;
    auto handle = clock->startSingleShot(1ms, [&] { fired = true; });
    // The two timers may finish in either order, so this sleeps again until the flag is set. The
    // limit of 200 rounds turns a timer that never fires into a failure instead of a hang.
    for (int i = 0; i < 200 && !fired; ++i) runToEnd(clock->sleep(1ms));
    EXPECT_TRUE(fired);
}

TEST(AfterFrame, RunsAfterTheCurrentTurnAndOnlyWhileTheContextLives) {
    bool ran = false;
    auto context = std::make_unique<QObject>();
    async::afterFrame(context.get(), [&] { ran = true; });
    EXPECT_FALSE(ran);
    drainEvents();
    EXPECT_TRUE(ran);

    bool ranForDead = false;
    auto dying = std::make_unique<QObject>();
    async::afterFrame(dying.get(), [&] { ranForDead = true; });
    // The context dies after the call is queued but before the event loop turns, which must drop
    // the call.
    dying.reset();
    drainEvents();
    EXPECT_FALSE(ranForDead);
}

// The message comes from what(), so a thrown int has none and gets the fixed text, while a null
// pointer means no error and gives an empty string.
TEST(DescribeException, TextOfTheThrownError) {
    EXPECT_EQ(async::describeException(std::make_exception_ptr(std::logic_error("state"))),
              QStringLiteral("state"));
    EXPECT_EQ(async::describeException(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
    EXPECT_TRUE(async::describeException(nullptr).isEmpty());
}

}  // namespace
