#include <cstddef>
#include <cstdint>

#include "media/slice_syntax.h"

using namespace quintrel::media;

// The input as one sample's units after 4-byte lengths: its parameter sets are kept, its slices
// walked; then once more with those sets held, and whole as one unit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto walker = makeHevcSliceSyntaxWalker();
    walker->walkSample(data, size, 4);
    walker->walkSample(data, size, 4);
    walker->walkSample(data, size, 2);
    walker->addUnit(data, size);
    return 0;
}
