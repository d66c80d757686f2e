#pragma once
#include <optional>
#include <string>

namespace quintrel::media {

// An answer to force on every clip of a thumbnail batch. None in the library; a test build links
// its own definition in place of this one to make the core answer busy or pending.
std::optional<std::string> forcedThumbnailAnswer();

}  // namespace quintrel::media
