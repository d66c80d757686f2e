#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::vector<rec::RecoveredClip> scanDiskImageDiscovery(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("scanDiskImageDiscovery");
}

std::vector<rec::RecoveredClip> scanScopedDiskImageDiscovery(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("scanScopedDiskImageDiscovery");
}

std::vector<rec::RecoveredClip> finishScopedRecoveryResults(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("finishScopedRecoveryResults");
}

std::vector<rec::RecoveredClip> scanMountedDrive(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("scanMountedDrive");
}

std::vector<rec::RecoveredClip> scanImageLiveClips(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("scanImageLiveClips");
}

std::optional<rec::ScanProgressStatus> scanProgress(const std::string& /*projectId*/) {
    throw notImplemented("scanProgress");
}

std::optional<rec::DeletedValidationProgress> deletedValidationProgress(const std::string& /*projectId*/) {
    throw notImplemented("deletedValidationProgress");
}

bool cancelScan(const std::string& /*projectId*/) {
    throw notImplemented("cancelScan");
}

std::string scanFailureReason(const std::string& /*errorText*/) {
    throw notImplemented("scanFailureReason");
}

std::string detectFilesystemLabel(const std::string& /*imagePath*/) {
    throw notImplemented("detectFilesystemLabel");
}

bool validateDiskImage(const std::string& /*imagePath*/) {
    throw notImplemented("validateDiskImage");
}

uint64_t scanSourceSize(const std::string& /*imagePath*/) {
    throw notImplemented("scanSourceSize");
}

}  // namespace quintrel::ops
