#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quintrel::platform {

// Writes a file that only the user may read (0600 from its creation, never wider) next to its
// target, flushes it and renames it into place.
void writePrivateFileAtomically(const std::filesystem::path& target, const std::string& contents);

// The file's contents, or nullopt when it does not exist or cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit = 1u << 20);

}  // namespace quintrel::platform
