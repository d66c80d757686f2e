#include "media/slice_syntax.h"

namespace quintrel::media {

std::unique_ptr<SliceSyntaxWalker> makeHevcSliceSyntaxWalker() { return nullptr; }

}  // namespace quintrel::media
