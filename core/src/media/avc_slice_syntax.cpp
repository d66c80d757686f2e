#include "media/slice_syntax.h"

namespace quintrel::media {

std::unique_ptr<SliceSyntaxWalker> makeAvcSliceSyntaxWalker() { return nullptr; }

}  // namespace quintrel::media
