// Builds other than Linux: the same interface without exclusive raw access yet. Windows
// (volume locks on \\.\PhysicalDrive) and macOS (DiskArbitration claims) supply their own file.
#ifndef __linux__

#include <sys/stat.h>

#include <stdexcept>

#include "platform/block_device.h"

namespace quintrel::platform {

DeviceKind deviceKind(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return DeviceKind::missing;
    return (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) ? DeviceKind::blockDevice : DeviceKind::notDevice;
}

std::optional<uint64_t> blockDeviceNumber(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_rdev);
}

ExclusiveOpenResult openExclusive(const std::string& path) {
    ExclusiveOpenResult r;
    r.outcome = deviceKind(path) == DeviceKind::notDevice ? ExclusiveOpen::notDevice : ExclusiveOpen::failed;
    r.error = "exclusive raw access is not available on this system";
    return r;
}

BusyHolder findHolder(const std::string&) { return {}; }

DeviceSnapshot snapshotDevice(int, size_t) {
    throw std::runtime_error("raw device access is not available on this system");
}

std::vector<BlockDiskInfo> listExternalDisks() { return {}; }

bool canReadDevice(const std::string&) { return false; }

bool processIsElevated() { return false; }

}  // namespace quintrel::platform

#endif
