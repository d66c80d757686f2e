#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

rec::RawDeviceSessionStatus beginRawDeviceSession(const std::string& /*projectId*/, const std::string& /*devicePath*/, const std::string& /*sessionKey*/) {
    throw notImplemented("beginRawDeviceSession");
}

bool endRawDeviceSession(const std::string& /*projectId*/, const std::string& /*sessionKey*/) {
    throw notImplemented("endRawDeviceSession");
}

bool cancelRawDeviceSessionStart(const std::string& /*projectId*/, const std::string& /*sessionKey*/) {
    throw notImplemented("cancelRawDeviceSessionStart");
}

std::optional<rec::RawDeviceWait> rawDeviceWait(const std::string& /*projectId*/) {
    throw notImplemented("rawDeviceWait");
}

bool cancelRawDeviceWait(const std::string& /*projectId*/) {
    throw notImplemented("cancelRawDeviceWait");
}

int64_t getScopedRawSourceGeneration(const std::string& /*projectId*/) {
    throw notImplemented("getScopedRawSourceGeneration");
}

rec::ScopedRawVisitAdmission admitScopedRawVisit(const std::string& /*projectId*/, const std::string& /*devicePath*/, const std::string& /*visitId*/, int64_t /*generation*/) {
    throw notImplemented("admitScopedRawVisit");
}

bool cancelScopedRawVisit(const std::string& /*projectId*/, const std::string& /*visitId*/) {
    throw notImplemented("cancelScopedRawVisit");
}

uint64_t beginScopedContentProofScope(const std::string& /*projectId*/) {
    throw notImplemented("beginScopedContentProofScope");
}

void endScopedContentProofScope(uint64_t /*proofScope*/) {
    throw notImplemented("endScopedContentProofScope");
}

std::vector<uint64_t> getScopedContentProofProgress(const std::string& /*projectId*/) {
    throw notImplemented("getScopedContentProofProgress");
}

}  // namespace quintrel::ops
