#pragma once
// The real core behind the real bridge, shared by a suite's tests on a data folder of its own.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <exception>

#include "run_task.h"
#include "services/native_bridge/native_bridge.h"

class CoreSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data = new QTemporaryDir;
        qputenv("QUINTREL_CORE_DATA_DIR", data->path().toUtf8());
        runTask(NativeBridge::instance().initialize());
    }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }
    static inline QTemporaryDir* data = nullptr;
};

// The core's error text of a call, or nothing when the call succeeds.
template <class T>
QString failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}
