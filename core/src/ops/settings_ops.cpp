#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

void setDiagnosticAppInfo(const std::string& /*buildString*/) {
    throw notImplemented("setDiagnosticAppInfo");
}

bool telemetryEnabled() {
    throw notImplemented("telemetryEnabled");
}

bool setTelemetryEnabled(bool /*on*/) {
    throw notImplemented("setTelemetryEnabled");
}

bool analyticsChoiceMade() {
    throw notImplemented("analyticsChoiceMade");
}

void setAnalyticsChoiceMade() {
    throw notImplemented("setAnalyticsChoiceMade");
}

bool diagnosticLoggingEnabled() {
    throw notImplemented("diagnosticLoggingEnabled");
}

bool setDiagnosticLoggingEnabled(bool /*on*/) {
    throw notImplemented("setDiagnosticLoggingEnabled");
}

bool approximatePreviewEnabled() {
    throw notImplemented("approximatePreviewEnabled");
}

bool setApproximatePreviewEnabled(bool /*on*/) {
    throw notImplemented("setApproximatePreviewEnabled");
}

void diagnosticLog(const std::string& /*level*/, const std::string& /*message*/) {
    throw notImplemented("diagnosticLog");
}

std::string diagnosticLogDir() {
    throw notImplemented("diagnosticLogDir");
}

uint64_t exportDiagnosticsBundle(const std::string& /*filePath*/) {
    throw notImplemented("exportDiagnosticsBundle");
}

std::string recordScanFailed(const std::string& /*reason*/) {
    throw notImplemented("recordScanFailed");
}

std::string recordScanCompleted(const std::string& /*sourceKind*/, const std::string& /*filesystemLabel*/, const std::string& /*sizeBucket*/, const std::string& /*durationBucket*/, const std::string& /*clipCountBucket*/) {
    throw notImplemented("recordScanCompleted");
}

std::string recordRecoveryBatch(uint32_t /*saved*/, uint32_t /*notSaved*/, uint32_t /*extraCount*/, const std::string& /*extraText*/) {
    throw notImplemented("recordRecoveryBatch");
}

std::string recordClipExported(uint32_t /*saved*/, uint32_t /*exportedExtra*/) {
    throw notImplemented("recordClipExported");
}

std::string recordDecryptBatch(bool /*keysFetched*/, uint32_t /*attempted*/, uint32_t /*saved*/, uint32_t /*notSaved*/) {
    throw notImplemented("recordDecryptBatch");
}

std::string recordDecryptFetch(const std::string& /*keyFetchStatus*/, uint32_t /*keyFetches*/, uint32_t /*keyFetchExtra*/) {
    throw notImplemented("recordDecryptFetch");
}

}  // namespace quintrel::ops
