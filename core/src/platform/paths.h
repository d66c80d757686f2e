#pragma once
#include <filesystem>

namespace quintrel::platform {

// The core's per-user data folder: $QUINTREL_CORE_DATA_DIR when set (tests), else the
// platform's per-user local data folder + "Velmora/core". Created on first use.
std::filesystem::path dataDirectory();
std::filesystem::path logDirectory();

// Writes a file next to its target and renames it into place.
void writeFileAtomically(const std::filesystem::path& target, const std::string& contents);

}  // namespace quintrel::platform
