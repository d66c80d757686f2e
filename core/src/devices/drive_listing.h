#pragma once
#include <vector>

#include "core_records.h"

namespace quintrel::devices {

// The external drives and their partitions as the system shows them now, each file system
// read by the core's own readers, each entry with a fresh selection authority when this
// process can read it.
std::vector<rec::ExternalDrive> listExternalDrives();

}  // namespace quintrel::devices
