/*
 * Declares a single shared entry point to the core, with an initialisation that can be requested
 * repeatedly and is joined while it runs.
 */
#pragma once
#include <QCoro/QCoroTask>
#include <exception>
#include <memory>

#include "velmora_version.h"

// The facade that screens, providers and services use to reach the core.
class NativeBridge {
public:
    static NativeBridge& instance();

    QCoro::Task<void> initialize();
    QCoro::Task<void> _ensureInitialized();
    bool isInitialized() const { return _initialized; }
    static bool isAlreadyInitialized(const std::exception_ptr& error);
    static bool isAlreadyInitialized(const std::exception& error);

    static constexpr const char* kBuildString = velmora::kBuildString;

private:
    NativeBridge() = default;
    bool _initialized = false;
    // Set only while an initialisation is under way; callers that find it set wait on it.
    std::shared_ptr<struct NativeBridgeInitRun> _running;
};
