#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "source/drive_map.h"

namespace quintrel::store {

class ProjectStore;

// The map of a project's drive (source::DriveMap): one for the project and its source in this
// process, shared by every stage that reads the drive (the listing and its proofs, the finish,
// thumbnails, the export), loaded from the project's store when it holds one of the same source
// and saved back into it after each stage.
std::shared_ptr<source::DriveMap> projectDriveMap(const std::string& projectId, const std::string& sourcePath,
                                                  uint64_t size, uint32_t sectorSize);

// Saves the project's map into its store when it changed since it was loaded or saved, and says in
// the metadata trust how much of the drive cannot be read, so that a later stage that met more
// unreadable bytes updates it. Both are no-ops without a map or store.
void saveProjectDriveMap(ProjectStore& store);
void saveProjectDriveMap(const std::string& projectId);

}  // namespace quintrel::store
