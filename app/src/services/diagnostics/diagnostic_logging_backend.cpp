/*
 * Passes the diagnostic-logging switch, the log folder and the bundle export on to core_api,
 * turning errors into false for the switch only.
 */
#include "services/diagnostics/diagnostic_logging_backend.h"

#include <algorithm>
#include <limits>

#include "core_api.h"

QCoro::Task<bool> CoreDiagnosticLoggingBackend::isEnabled() {
    try {
        co_return co_await core_api::diagnosticLoggingEnabled();
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<bool> CoreDiagnosticLoggingBackend::setEnabled(bool enabled) {
    try {
        co_return co_await core_api::setDiagnosticLoggingEnabled(enabled);
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<QString> CoreDiagnosticLoggingBackend::logDirectory() {
    co_return co_await core_api::diagnosticLogDir();
}

QCoro::Task<qint64> CoreDiagnosticLoggingBackend::exportBundle(QString filePath) {
    const quint64 count = co_await core_api::exportDiagnosticsBundle(std::move(filePath));
    // The unsigned count is capped before the cast, so one above the qint64 maximum becomes that
    // maximum instead of a negative number.
    co_return static_cast<qint64>(std::min<quint64>(count, std::numeric_limits<qint64>::max()));
}
