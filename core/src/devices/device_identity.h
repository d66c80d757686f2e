#pragma once
#include <cstdint>
#include <string>

#include "platform/block_device.h"

namespace quintrel::devices {

inline constexpr const char* kFreshSelectionRequired = "scoped_raw_fresh_selection_required";
inline constexpr const char* kSelectionUnavailable = "scoped_raw_selection_unavailable";
inline constexpr const char* kSourceMismatch = "scoped_raw_source_mismatch";
inline constexpr const char* kReconnectUnavailable = "scoped_raw_reconnect_unavailable";

// Changes whenever the medium does: another device number, size, disk sequence number or
// first or last sectors. Never negative.
int64_t sourceGeneration(const platform::DeviceSnapshot& snapshot);

// What stays the same while a drive is the same drive, across replugging: its size and its
// first sector without the fields a file system rewrites in use.
std::string mediaIdentity(const platform::DeviceSnapshot& snapshot);

// An opaque proof that the user picked the device at path as it is now; checkable only by
// this process.
std::string issueSelectionAuthority(const std::string& path, const platform::DeviceSnapshot& snapshot);

// Checks an authority against the device at path as it is now and answers the device's media
// identity. Throws kFreshSelectionRequired when the authority is not this process's or the
// device changed since it was issued, kSelectionUnavailable when the device cannot be read.
std::string verifySelectionAuthority(const std::string& path, const std::string& authority);

// Snapshot of a device opened read-only, without claiming it. Throws kSelectionUnavailable.
platform::DeviceSnapshot snapshotPath(const std::string& path);

}  // namespace quintrel::devices
