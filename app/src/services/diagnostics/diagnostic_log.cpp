#include "services/diagnostics/diagnostic_log.h"

#include "core_api.h"
#include "core_bridge/core_lib.h"

namespace {

QCoro::Task<void> swallow(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
        // A diagnostic entry must never become an error of its own.
    }
}

}  // namespace

DiagnosticLog::Sink DiagnosticLog::sink = &DiagnosticLog::_toCore;

void DiagnosticLog::_write(const QString& message) {
    try {
        if (!sink) return;
        swallow(sink(QStringLiteral("error"), message));
    } catch (...) {
    }
}

QCoro::Task<void> DiagnosticLog::_toCore(QString level, QString message) {
    // Entries written before the core is loaded are dropped, not queued.
    if (!CoreLib::instance().isInitialized()) co_return;
    co_await core_api::diagnosticLog(std::move(level), std::move(message));
}
