#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

void beginExportOperation(const std::string& /*operationId*/) {
    throw notImplemented("beginExportOperation");
}

bool cancelExportOperation(const std::string& /*operationId*/) {
    throw notImplemented("cancelExportOperation");
}

void endExportOperation(const std::string& /*operationId*/) {
    throw notImplemented("endExportOperation");
}

rec::BatchRecoveryResult recoverClipsBatch(const std::string& /*imagePath*/, const std::vector<rec::BatchRecoveryClip>& /*clips*/, const std::string& /*destinationFolder*/, const std::string& /*projectId*/, const std::string& /*operationId*/, const std::vector<std::string>& /*selectionIds*/) {
    throw notImplemented("recoverClipsBatch");
}

uint32_t recoverSelectedEventSidecarsChecked(const std::string& /*projectId*/, const std::string& /*imagePath*/, const std::string& /*destinationFolder*/, const std::vector<std::string>& /*clipIds*/, const std::string& /*operationId*/) {
    throw notImplemented("recoverSelectedEventSidecarsChecked");
}

bool exportDestinationOnSource(const std::string& /*sourcePath*/, const std::string& /*destinationFolder*/) {
    throw notImplemented("exportDestinationOnSource");
}

rec::BatchDecryptResult decryptClipsWithProgress(const std::optional<std::string>& /*accessToken*/, const std::string& /*projectId*/, const std::vector<std::string>& /*clipIds*/, const std::string& /*imagePath*/, const std::string& /*destinationFolder*/, const std::string& /*operationId*/, const std::vector<std::string>& /*selectionIds*/) {
    throw notImplemented("decryptClipsWithProgress");
}

std::optional<rec::DecryptExportProgress> getDecryptExportProgress(const std::string& /*projectId*/, const std::string& /*operationId*/) {
    throw notImplemented("getDecryptExportProgress");
}

}  // namespace quintrel::ops
