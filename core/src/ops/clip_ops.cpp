#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::vector<rec::RecoveredClip> loadClips(const std::string& /*projectId*/) {
    throw notImplemented("loadClips");
}

std::vector<rec::ClipResultDisposition> getResultDispositions(const std::string& /*projectId*/) {
    throw notImplemented("getResultDispositions");
}

std::vector<rec::RecoveredClip> loadScopedClips(const std::string& /*projectId*/, const std::string& /*imagePath*/) {
    throw notImplemented("loadScopedClips");
}

std::vector<rec::ClipResultDisposition> getScopedResultDispositions(const std::string& /*projectId*/, const std::string& /*imagePath*/) {
    throw notImplemented("getScopedResultDispositions");
}

rec::ProjectResultSnapshot getProjectResultSnapshot(const std::string& /*projectId*/) {
    throw notImplemented("getProjectResultSnapshot");
}

rec::ProjectResultSnapshot getScopedProjectResultSnapshot(const std::string& /*projectId*/, const std::string& /*imagePath*/) {
    throw notImplemented("getScopedProjectResultSnapshot");
}

rec::ScopedRawHistoricalSnapshot getScopedRawHistoricalSnapshot(const std::string& /*projectId*/) {
    throw notImplemented("getScopedRawHistoricalSnapshot");
}

std::optional<std::string> getProjectResultPhaseStatus(const std::string& /*projectId*/) {
    throw notImplemented("getProjectResultPhaseStatus");
}

std::string getScopedRecoveryIntent(const std::string& /*projectId*/) {
    throw notImplemented("getScopedRecoveryIntent");
}

std::string createScopedRecoveryProject(const std::string& /*name*/, const std::string& /*sourcePath*/, const std::string& /*intent*/, const std::string& /*kind*/, const std::optional<std::string>& /*selectionAuthority*/) {
    throw notImplemented("createScopedRecoveryProject");
}

bool reconcileRawProjectLayouts(const std::string& /*imagePath*/, const std::string& /*projectId*/) {
    throw notImplemented("reconcileRawProjectLayouts");
}

rec::ProjectMetadataTrust projectMetadataTrust(const std::string& /*projectId*/) {
    throw notImplemented("projectMetadataTrust");
}

int32_t getClipCount(const std::string& /*projectId*/) {
    throw notImplemented("getClipCount");
}

rec::ClipCounts getClipCounts(const std::string& /*projectId*/) {
    throw notImplemented("getClipCounts");
}

rec::ProjectProgressCounts getProjectProgressCounts(const std::string& /*projectId*/) {
    throw notImplemented("getProjectProgressCounts");
}

void automaticallySalvageResultsProgress(const std::string& /*projectId*/, runtime::StreamSink<rec::AutomaticSalvageProgress>& /*sink*/) {
    throw notImplemented("automaticallySalvageResultsProgress");
}

}  // namespace quintrel::ops
