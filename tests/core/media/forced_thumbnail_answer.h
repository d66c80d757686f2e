#pragma once
#include <optional>
#include <string>

namespace quintrel::testing {

// What the test build of the thumbnail batches answers for every clip while set.
void forceThumbnailAnswer(std::optional<std::string> answer);

}  // namespace quintrel::testing
