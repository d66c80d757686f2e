/*
 * Brings the core up behind a shared future. Callers of initialize() start a run or join the
 * current one, and runInitialize() does the work and sets the flag that makes later calls return
 * at once.
 */
#include "services/native_bridge/native_bridge.h"

#include <QDebug>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "core_bridge/core_lib.h"

NativeBridge& NativeBridge::instance() {
    static NativeBridge bridge;
    return bridge;
}

bool NativeBridge::isAlreadyInitialized(const std::exception& error) {
    return errorText(error).toLower().contains(QLatin1String("initialize the core bridge twice"));
}

bool NativeBridge::isAlreadyInitialized(const std::exception_ptr& error) {
    return errorText(error).toLower().contains(QLatin1String("initialize the core bridge twice"));
}

QCoro::Task<void> NativeBridge::initialize() {
    if (_initialized) co_return;
    // A run that is ready while _initialized is still false has failed, so it is replaced and the
    // core gets another attempt.
    if (!_running.isValid() || _running.isReady()) _running = async::SharedFuture<void>(runInitialize());
    // The local copy keeps this caller on its own run even if a later call replaces _running.
    const async::SharedFuture<void> run = _running;
    co_await run;
}

QCoro::Task<void> NativeBridge::runInitialize() {
    std::exception_ptr failure;
    if (!CoreLib::instance().isInitialized()) {
        try {
            co_await CoreLib::instance().init();
        } catch (...) {
            if (!isAlreadyInitialized(std::current_exception())) failure = std::current_exception();
        }
    }
    if (failure) {
        qDebug().noquote() << "NativeBridge: CoreLib::init failed:" << errorText(failure);
        std::rethrow_exception(failure);
    }
    std::exception_ptr infoFailure;
    try {
        co_await core_api::setDiagnosticAppInfo();
    } catch (...) {
        infoFailure = std::current_exception();
    }
    if (infoFailure)
        qDebug().noquote() << QStringLiteral("setDiagnosticAppInfo failed: ") + errorText(infoFailure);
    // Set last, after the app info attempt, whose failure is logged but does not fail the run.
    _initialized = true;
}

QCoro::Task<void> NativeBridge::_ensureInitialized() {
    if (!_initialized) co_await initialize();
}
