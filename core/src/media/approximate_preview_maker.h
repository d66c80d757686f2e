#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "media/cancel_flag.h"
#include "media/reference_configs.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

struct ApproximatePreview {
    std::vector<uint8_t> jpeg;
    bool original = false;             // an intact keyframe: nothing had to be made up
    double reconstructedFraction = 0;  // share of the picture the data did not produce, 0..1
    int keyframesTried = 0;
    bool fromMediaWalk = false;
    int64_t ptsMicros = 0;
};

// A picture from what survives of a damaged clip: the keyframe with the most real blocks, shown
// with concealment where the decoder can guess and stripes over every block it had to guess.
class ApproximatePreviewMaker {
  public:
    static constexpr const char* kCancelled = "preview cancelled";
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;

    // Throws std::runtime_error when no picture survives, or kCancelled.
    static ApproximatePreview make(const mp4::ByteSource& clip,
                                   const std::function<std::vector<ReferenceClip>()>& references = {},
                                   CancelFlag cancel = {});
};

}  // namespace quintrel::media
