#pragma once
#include "../support/task_runner.h"

// Runs the event loop in real time until the task ends (also when it ended before this call).
template <class T>
T runTask(QCoro::Task<T> task, int timeoutMs = 30000) {
    return testing_support::runToEnd(std::move(task), testing_support::TaskTime::realTime(timeoutMs));
}
