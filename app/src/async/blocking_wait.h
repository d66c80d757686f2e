#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>

namespace async {

// Runs a nested event loop until the task ends and returns what it threw, if anything.
// Only for start-up, before the application's own event loop runs.
inline std::exception_ptr waitUntilDone(QCoro::Task<void> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    auto driver = [](QCoro::Task<void> inner, QEventLoop& l, bool& finished,
                     std::exception_ptr& failure) -> QCoro::Task<void> {
        try {
            co_await inner;
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        l.quit();
    };
    auto running = driver(std::move(task), loop, done, error);
    if (!done) loop.exec();
    return error;
}

}  // namespace async
