#pragma once
#include <cstdint>
#include <optional>

#include "fs/fs_entry.h"

namespace quintrel::fs {

// A DOS date and time (FAT directory entries, exFAT timestamps) with an optional count of
// 10 ms units (0..199). Answers nullopt for a zero date or fields out of range.
std::optional<FsTimestamp> decodeDosTimestamp(uint16_t date, uint16_t time, uint8_t tenMs = 0);

}  // namespace quintrel::fs
