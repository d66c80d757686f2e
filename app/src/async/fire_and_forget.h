#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>

namespace async {

// The text of an exception as the application shows and logs it.
QString describeException(std::exception_ptr error);

using UnhandledErrorHandler = std::function<void(const QString& what, const QString& error)>;

// Where failures of fire-and-forget work go; the default prints a warning line.
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandled(const QString& what, std::exception_ptr error);

// How many fire-and-forget tasks have not ended yet, so that a test can let them end before it
// takes down what they use. Main thread only.
int detachedRunning();

namespace detail {
int& detachedCount();

template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, QString what) {
    ++detachedCount();
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    --detachedCount();
    if (error) reportUnhandled(what, error);
}
}  // namespace detail

// Starts work nobody waits for; whatever it throws is logged, never lost.
template <typename T>
void fireAndForget(QCoro::Task<T> task, const QString& what) {
    detail::runDetached(std::move(task), what);
}

}  // namespace async
