#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quintrel::platform {

// What a path names, seen as a possible raw device.
enum class DeviceKind { missing, notDevice, blockDevice };
DeviceKind deviceKind(const std::string& path);

// Who keeps a device from being opened exclusively, as far as the system tells.
struct BusyHolder {
    bool mounted = false;
    std::string mountPoint;  // of the device or one of its partitions, when mounted
};

enum class ExclusiveOpen { opened, busy, denied, notDevice, failed };

struct ExclusiveOpenResult {
    ExclusiveOpen outcome = ExclusiveOpen::failed;
    UniqueFd fd;
    std::string error;  // for denied and failed
};

// Opens a block device read-only and exclusively: while the descriptor lives the kernel
// refuses mounts of it (and of its partitions) and every other exclusive opener.
ExclusiveOpenResult openExclusive(const std::string& path);

BusyHolder findHolder(const std::string& path);

// Size, kernel device number and disk sequence number of an open device, and its first and
// last sectors: what tells one medium from another.
struct DeviceSnapshot {
    uint64_t deviceNumber = 0;
    uint64_t size = 0;
    uint64_t diskSequence = 0;  // 0 when the kernel does not report one
    std::vector<uint8_t> firstSectors;
    std::vector<uint8_t> lastSectors;
};
// Throws std::runtime_error when the device cannot be read.
DeviceSnapshot snapshotDevice(int fd, size_t sampleBytes = 4096);

// Device number of a path that names a block device; nullopt otherwise.
std::optional<uint64_t> blockDeviceNumber(const std::string& path);

// A partition or whole disk the system lists as external.
struct BlockPartitionInfo {
    std::string path;  // /dev/sdb1
    int64_t number = 0;
    uint64_t size = 0;
    std::optional<std::string> mountPoint;
    std::optional<std::string> label;  // from the system's device database, when it has one
};

struct BlockDiskInfo {
    std::string kernelName;  // sdb, loop3
    std::string path;        // /dev/sdb
    std::string bus;         // "usb", "removable" or "loop"
    uint64_t size = 0;
    std::string vendor;
    std::string model;
    std::optional<std::string> backingFile;  // loop devices
    bool readOnly = false;                   // a loop device attached read-only
    std::optional<std::string> mountPoint;
    std::vector<BlockPartitionInfo> partitions;
};

// Removable or USB-attached disks and loop devices backed by a file, with their partitions.
std::vector<BlockDiskInfo> listExternalDisks();

// True when this process may open the device for reading.
bool canReadDevice(const std::string& path);
bool processIsElevated();

}  // namespace quintrel::platform
