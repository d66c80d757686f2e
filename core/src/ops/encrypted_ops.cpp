#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

void saveTeslaToken(const std::string& /*accessToken*/, int64_t /*expiry*/) {
    throw notImplemented("saveTeslaToken");
}

std::optional<rec::TeslaTokenRecord> loadTeslaToken() {
    throw notImplemented("loadTeslaToken");
}

void clearTeslaToken() {
    throw notImplemented("clearTeslaToken");
}

rec::SelectedKeyReadiness getSelectedKeyReadiness(const std::string& /*projectId*/, const std::string& /*imagePath*/, const std::vector<std::string>& /*clipIds*/, const std::string& /*operationId*/) {
    throw notImplemented("getSelectedKeyReadiness");
}

uint32_t getMissingFekCount(const std::string& /*projectId*/) {
    throw notImplemented("getMissingFekCount");
}

void resetTransientFekSkips() {
    throw notImplemented("resetTransientFekSkips");
}

int32_t getEncryptedUnpreviewedCount(const std::string& /*projectId*/) {
    throw notImplemented("getEncryptedUnpreviewedCount");
}

int32_t getEncryptedUndecryptedCount(const std::string& /*projectId*/) {
    throw notImplemented("getEncryptedUndecryptedCount");
}

void generateEncryptedPreviewsProgress(const std::string& /*accessToken*/, const std::string& /*projectId*/, const std::string& /*imagePath*/, const std::optional<uint32_t>& /*passLimit*/, runtime::StreamSink<rec::PreviewProgressEvent>& /*sink*/) {
    throw notImplemented("generateEncryptedPreviewsProgress");
}

void generateEncryptedPreviewsOfflineProgress(const std::string& /*projectId*/, const std::string& /*imagePath*/, const std::optional<uint32_t>& /*passLimit*/, runtime::StreamSink<rec::PreviewProgressEvent>& /*sink*/) {
    throw notImplemented("generateEncryptedPreviewsOfflineProgress");
}

void generateFusedAssessmentProgress(const std::string& /*accessToken*/, const std::string& /*projectId*/, const std::string& /*imagePath*/, bool /*offline*/, runtime::StreamSink<rec::PreviewProgressEvent>& /*sink*/) {
    throw notImplemented("generateFusedAssessmentProgress");
}

}  // namespace quintrel::ops
