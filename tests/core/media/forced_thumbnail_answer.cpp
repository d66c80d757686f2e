// Replaces the library's definition at link time: the archive member holding it is then never used.
#include "forced_thumbnail_answer.h"

#include <mutex>

#include "media/thumbnail_faults.h"

namespace {
std::mutex forcedMutex;
std::optional<std::string> forced;
}  // namespace

namespace quintrel::testing {
void forceThumbnailAnswer(std::optional<std::string> answer) {
    std::lock_guard lock(forcedMutex);
    forced = std::move(answer);
}
}  // namespace quintrel::testing

namespace quintrel::media {
std::optional<std::string> forcedThumbnailAnswer() {
    std::lock_guard lock(forcedMutex);
    return forced;
}
}  // namespace quintrel::media
