#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace quintrel::platform {

// The core's diagnostic log: written only while diagnostic logging is on.
class DiagnosticLog {
  public:
    static void write(const std::string& level, const std::string& message);
    static std::filesystem::path currentFile();
    // Writes the diagnostics bundle to `target` and answers its size in bytes.
    static uint64_t exportBundle(const std::filesystem::path& target);
    // The text with tokens and the user's home folder masked.
    static std::string masked(std::string text);
};

}  // namespace quintrel::platform
