/*
 * Starts the scans and turns their internal results into wire records for the host. A scan call
 * returns its clips when the scan function returns, while scanProgress, deletedValidationProgress
 * and cancelScan go to the shared ScanService, where a scan is found by its project id. The calls
 * with a scoped name accept only scoped project ids.
 */
#include "core_ops.h"
#include "scan/project_operations.h"
#include "scan/scan_service.h"
#include "scan/wire_records.h"

namespace quintrel::ops {

std::vector<rec::RecoveredClip> scanDiskImageDiscovery(const std::string& imagePath,
                                                       const std::string& projectId) {
    // Takes either kind of project id and lets the id decide whether the discovery is scoped.
    return scan::toWireClips(scan::runDiscovery(imagePath, projectId, scan::isScopedProjectId(projectId)));
}

std::vector<rec::RecoveredClip> scanScopedDiskImageDiscovery(const std::string& imagePath,
                                                             const std::string& projectId) {
    // Checked before the scan starts, so an id of the wrong kind throws instead of falling back to
    // an unscoped scan.
    if (!scan::isScopedProjectId(projectId)) throw std::runtime_error("Unsupported scoped project ID");
    return scan::toWireClips(scan::runDiscovery(imagePath, projectId, true));
}

std::vector<rec::RecoveredClip> finishScopedRecoveryResults(const std::string& imagePath,
                                                            const std::string& projectId) {
    if (!scan::isScopedProjectId(projectId)) throw std::runtime_error("Unsupported scoped project ID");
    // This is the finish step that generateFusedAssessmentProgress also runs once no encrypted
    // clip waits; there the clips are dropped, here they are returned.
    return scan::toWireClips(scan::runFinish(imagePath, projectId, true, nullptr));
}

std::vector<rec::RecoveredClip> scanMountedDrive(const std::string& imagePath, const std::string& projectId) {
    return scan::toWireClips(scan::runMountedDriveScan(imagePath, projectId));
}

std::vector<rec::RecoveredClip> scanImageLiveClips(const std::string& imagePath,
                                                   const std::string& projectId) {
    return scan::toWireClips(scan::runImageLiveScan(imagePath, projectId));
}

std::optional<rec::ScanProgressStatus> scanProgress(const std::string& projectId) {
    auto p = scan::ScanService::instance().progress(projectId);
    // Having no progress for the project is passed on as nullopt, not as a zeroed status.
    if (!p) return std::nullopt;
    return scan::toWireProgress(*p);
}

std::optional<rec::DeletedValidationProgress> deletedValidationProgress(const std::string& projectId) {
    auto d = scan::ScanService::instance().deletedValidation(projectId);
    if (!d) return std::nullopt;
    return scan::toWireDeletedValidation(*d);
}

bool cancelScan(const std::string& projectId) { return scan::ScanService::instance().cancel(projectId); }

std::string scanFailureReason(const std::string& errorText) { return scan::failureReason(errorText); }

std::string detectFilesystemLabel(const std::string& imagePath) { return scan::filesystemLabel(imagePath); }

bool validateDiskImage(const std::string& imagePath) { return scan::validateSource(imagePath); }

uint64_t scanSourceSize(const std::string& imagePath) { return scan::sourceSize(imagePath); }

}  // namespace quintrel::ops
