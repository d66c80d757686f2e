#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "async/fake_clock.h"
#include "async/fire_and_forget.h"
#include "core_bridge/waiting_calls.h"

namespace testing_support {

// How time passes while a test drives a task: real time, up to a limit, for sockets, processes and
// the core; or virtual time on a fake clock, moved to its next deadline whenever nothing else is
// ready. Virtual time without a clock stands still: only posted events run.
struct TaskTime {
    async::FakeClock* clock = nullptr;
    bool real = false;
    // Milliseconds of real time, or turns of the event loop in virtual time.
    int limit = 100000;

    static TaskTime realTime(int timeoutMs) { return {nullptr, true, timeoutMs}; }
    static TaskTime virtualTime(async::FakeClock* clock, int maxSteps = 100000) {
        return {clock, false, maxSteps};
    }
};

// Drives a task to its end on this thread (also one that ended before this call) and answers its
// result or rethrows its failure.
template <typename T>
T runToEnd(QCoro::Task<T> task, TaskTime time) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    auto driver = [](QCoro::Task<T> inner, auto& slot, std::exception_ptr& failure,
                     bool& finished) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                slot.emplace(true);
            } else {
                slot.emplace(co_await inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    };
    auto running = driver(std::move(task), result, error, done);
    if (time.real) {
        QDeadlineTimer deadline(time.limit);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!done) throw std::runtime_error("task did not finish in time");
    } else {
        for (int step = 0; !done && step < time.limit; ++step) {
            QCoreApplication::processEvents();
            if (done) break;
            if (time.clock && !time.clock->advanceToNext()) {
                QCoreApplication::processEvents();
                if (!done) throw std::runtime_error("task is waiting on something that never comes");
            }
        }
        if (!done) throw std::runtime_error("task did not finish");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// In virtual time: posted events first, then the clock's next deadline when a clock is given.
template <typename T>
T runToEnd(QCoro::Task<T> task, async::FakeClock* clock = nullptr, int maxSteps = 100000) {
    return runToEnd(std::move(task), TaskTime::virtualTime(clock, maxSteps));
}

inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Lets the work a test started and nobody waits for (a refresh, a poll, a cancel on its way to the
// core, a provider's query) end before the test takes down what it uses: a frame still waiting at
// exit is a leak. The core answers in real time; a fake clock given here moves to its next deadline
// whenever nothing else is ready. Ends once no call waits for the core and no more than `running`
// fire-and-forget tasks are left, or when time is up.
inline void settleDetachedWork(async::FakeClock* clock = nullptr, int running = 0, int timeoutMs = 30000) {
    auto settled = [running] { return async::detachedRunning() <= running && coreCallsWaiting() == 0; };
    QDeadlineTimer deadline(timeoutMs);
    QCoreApplication::processEvents();
    while (!settled() && !deadline.hasExpired()) {
        if (!clock || !clock->advanceToNext())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::processEvents();
    }
    // What the last answers started (a frame's own end, a follow-up posted to the loop) runs too.
    QCoreApplication::processEvents();
}

}  // namespace testing_support
