#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "store/clip_record.h"

namespace quintrel::scan {

// A car clip name: "YYYY-MM-DD_HH-MM-SS-<camera>.mp4" (old software: no seconds, "rear_view").
struct ClipName {
    store::CameraPosition camera = store::CameraPosition::unknown;
    std::string cameraText;     // as written
    std::string timestampText;  // "yyyy-MM-dd_HH-mm-ss", seconds "00" when the name has none
    int64_t wallSeconds = 0;    // the wall time read as if it were UTC
    bool hasSeconds = true;
};

std::optional<ClipName> parseClipName(const std::string& filename);

// An event folder name "YYYY-MM-DD_HH-MM-SS" (or without seconds); its wall time read as UTC.
std::optional<int64_t> parseEventFolderName(const std::string& name);

// Wall time fields to seconds, as if UTC; nullopt for impossible dates.
std::optional<int64_t> wallToSeconds(int year, int month, int day, int hour, int minute, int second);

// "yyyy-MM-dd_HH-mm-ss" of seconds since the epoch read as UTC.
std::string secondsToTimestampText(int64_t seconds);

// A directory entry's name as far as it can be read: without the trailing dots and spaces that
// no writer of clips leaves (and Windows cannot open).
std::string readableEntryName(const std::string& name);

// Case-insensitive ASCII comparison, for names on FAT volumes.
bool equalsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace quintrel::scan
