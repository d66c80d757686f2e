#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <stdexcept>

#include "async/fake_clock.h"

namespace testing_support {

// Drives a task to its end on this thread: posted events first, then virtual time when a clock is given.
template <typename T>
T runToEnd(QCoro::Task<T> task, async::FakeClock* clock = nullptr, int maxSteps = 100000) {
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
    for (int step = 0; !done && step < maxSteps; ++step) {
        QCoreApplication::processEvents();
        if (done) break;
        if (clock && !clock->advanceToNext()) {
            QCoreApplication::processEvents();
            if (!done) throw std::runtime_error("task is waiting on something that never comes");
        }
    }
    if (!done) throw std::runtime_error("task did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace testing_support
