#pragma once
#include <string>

namespace quintrel::exporting {

// Output names for clips, made from names read off the media. The result is a single plain
// name that every common destination file system accepts: no separators, no "." or "..", no
// colon or other characters Windows refuses, no reserved device name, no trailing dot or space,
// valid UTF-8, at most 255 bytes.
class SafeFileName {
  public:
    static std::string make(const std::string& name, const std::string& fallback = "clip.mp4");

    // "name (n).ext" for the n-th clash of a safe name; still a safe name.
    static std::string numbered(const std::string& safeName, int n);
};

}  // namespace quintrel::exporting
