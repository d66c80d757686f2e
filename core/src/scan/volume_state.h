#pragma once
#include <string>

#include "fs/file_system.h"

namespace quintrel::scan {

struct VolumeState {
    // The volume was not cleanly unmounted (exFAT VolumeDirty; FAT clean-shutdown bit clear).
    bool dirty = false;
    // Type, serial number and geometry: tells one drive from another.
    std::string fingerprint;
};

// Reads the flags the file-system reader does not report, from the boot sector and first FAT entry.
VolumeState readVolumeState(const fs::FileSystem& volume);

}  // namespace quintrel::scan
