#include "media/thumbnail_faults.h"

namespace quintrel::media {

// Alone in its file so that a test build can replace it at link time.
std::optional<std::string> forcedThumbnailAnswer() { return std::nullopt; }

}  // namespace quintrel::media
