/*
 * Brings the core up once and shares that work between callers. The first caller runs the
 * initialisation, while callers arriving meanwhile suspend on the same run and later see the same
 * success or failure. A failed run leaves the bridge uninitialised, so the next call tries again.
 */
#include "services/native_bridge.h"

#include <QDebug>
#include <coroutine>
#include <vector>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "core_bridge/core_lib.h"

// Concurrent callers share the initialisation that is under way.
struct NativeBridgeInitRun {
    bool done = false;
    std::exception_ptr failure;
    std::vector<std::coroutine_handle<>> waiters;
};

namespace {
struct JoinRun {
    std::shared_ptr<NativeBridgeInitRun> run;
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> h) { run->waiters.push_back(h); }
    void await_resume() const {
        // Every waiter gets the failure of the run it joined, not just the caller that started it.
        if (run->failure) std::rethrow_exception(run->failure);
    }
};
}  // namespace

NativeBridge& NativeBridge::instance() {
    static NativeBridge bridge;
    return bridge;
}

bool NativeBridge::isAlreadyInitialized(const std::exception& error) {
    // The text is lower-cased first, so the phrase compared with it must stay in lower case.
    return errorText(error).toLower().contains(QLatin1String("initialize the core bridge twice"));
}

bool NativeBridge::isAlreadyInitialized(const std::exception_ptr& error) {
    return errorText(error).toLower().contains(QLatin1String("initialize the core bridge twice"));
}

QCoro::Task<void> NativeBridge::initialize() {
    if (_initialized) co_return;
    if (_running) {
        co_await JoinRun{_running};
        co_return;
    }
    auto run = std::make_shared<NativeBridgeInitRun>();
    _running = run;
    std::exception_ptr failure;
    if (!CoreLib::instance().isInitialized()) {
        try {
            co_await CoreLib::instance().init();
        } catch (...) {
            // A core that is already up counts as success, so only other errors are kept.
            if (!isAlreadyInitialized(std::current_exception())) failure = std::current_exception();
        }
    }
    if (failure) {
        qDebug().noquote() << "NativeBridge: CoreLib::init failed:" << errorText(failure);
    } else {
        std::exception_ptr infoFailure;
        try {
            co_await core_api::setDiagnosticAppInfo(QString::fromLatin1(kBuildString));
        } catch (...) {
            infoFailure = std::current_exception();
        }
        if (infoFailure) qDebug().noquote() << "setDiagnosticAppInfo failed: " + errorText(infoFailure);
        // Reached even when sending the app info failed; that failure is only logged.
        _initialized = true;
    }
    // Cleared before the waiters resume, so one that calls initialize() again after a failure
    // starts a new run instead of joining this finished one.
    _running.reset();
    run->done = true;
    run->failure = failure;
    for (auto h : std::exchange(run->waiters, {})) h.resume();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> NativeBridge::_ensureInitialized() {
    if (!_initialized) co_await initialize();
}
