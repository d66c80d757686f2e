#pragma once
#include <QCoro/QCoroTask>

#include "async/shared_future.h"
#include <exception>
#include <memory>

// The facade that screens, providers and services use to reach the core.
class NativeBridge {
public:
    static NativeBridge& instance();

    QCoro::Task<void> initialize();
    QCoro::Task<void> _ensureInitialized();
    bool isInitialized() const { return _initialized; }
    static bool isAlreadyInitialized(const std::exception_ptr& error);
    static bool isAlreadyInitialized(const std::exception& error);

    static constexpr const char* kBuildString = "2.43.1+63";

private:
    NativeBridge() = default;
    QCoro::Task<void> runInitialize();

    bool _initialized = false;
    // The initialisation under way, which later callers join.
    async::SharedFuture<void> _running;
};
