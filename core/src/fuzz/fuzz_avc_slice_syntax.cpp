#include <cstddef>
#include <cstdint>

#include "media/slice_syntax.h"

using namespace quintrel::media;

// The parameter sets of a 160x120 High profile clip (CABAC, 8x8 transforms, B-frames), so that
// the input reaches the slice data.
static const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x42, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00,
                               0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x05, 0x03, 0xc4, 0x89, 0x65, 0x80};
static const uint8_t kPps[] = {0x68, 0xef, 0x8f, 0xcb};

// The first byte picks the NAL length size and whether the input is a parameter set too; the rest
// is one sample.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto walker = makeAvcSliceSyntaxWalker();
    walker->addUnit(kSps, sizeof kSps);
    walker->addUnit(kPps, sizeof kPps);
    if (data[0] & 0x80) walker->addUnit(data + 1, size - 1);
    walker->walkSample(data + 1, size - 1, (data[0] & 3) + 1);
    walker->walkSample(data + 1, size - 1, (data[0] & 3) + 1);
    return 0;
}
