#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core_records.h"
#include "scan/discovery_engine.h"
#include "scan/project_operations.h"
#include "scan/scan_service.h"
#include "store/clip_record.h"

namespace quintrel::scan {

// The folder that holds a file on the source, without the leading '/':
// "/TeslaCam/SavedClips/<event>/<name>" gives "TeslaCam/SavedClips/<event>". The wire's clip carries
// it as its source path; the store keeps the file's own path. None for a file at the root.
std::optional<std::string> folderOnSource(const std::optional<std::string>& filePath);

// The wire's records of what the engine and the store hold.
rec::RecoveredClip toWireClip(const store::ClipRecord& clip);
std::vector<rec::RecoveredClip> toWireClips(const std::vector<store::ClipRecord>& clips);
rec::ScanProgressStatus toWireProgress(const ProgressSnapshot& progress);
rec::DeletedValidationProgress toWireDeletedValidation(const DeletedValidationSnapshot& snapshot);
rec::ProjectResultSnapshot toWireSnapshot(const store::ResultCounts& counts);
rec::ProjectMetadataTrust toWireTrust(const TrustVerdict& trust);
rec::AutomaticSalvageProgress toWireSalvage(const SalvageProgress& progress);

}  // namespace quintrel::scan
