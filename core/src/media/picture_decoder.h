#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/av_types.h"
#include "media/cancel_flag.h"
#include "media/decode_budget.h"
#include "media/media_walker.h"
#include "media/video_codec.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

// One decoded picture and which parts of it the data really produced.
struct DecodedPicture {
    static constexpr int kBlock = 16;

    FramePtr frame;
    // One entry per 16x16 block, row by row: true where the decoder wrote nothing of its own.
    std::vector<bool> missing;
    int blocksWide = 0;
    int blocksHigh = 0;
    double missingFraction = 0;
    int64_t ptsMicros = 0;
    // The room the decode took in the process's decode budget: held as long as the picture is.
    std::shared_ptr<DecodeBudget::Lease> lease;

    bool complete() const { return missingFraction <= 0; }
};

// Decodes single keyframes. Each picture is first decoded into buffers filled with a marker and
// without concealment, so that every block the data did not reach still holds the marker; that
// map is the honest measure of what is real. Damaged pictures are decoded again with
// concealment for display when asked.
class PictureDecoder {
  public:
    struct Options {
        int maxKeyframes = 4;        // keyframes tried before giving up
        bool stopAtComplete = true;  // stop at the first picture without missing blocks
        bool concealForDisplay = false;
    };

    // The best keyframe of a clip read through its own index: the first complete one, else the one
    // with the least missing.
    static std::optional<DecodedPicture> fromIndexedClip(const mp4::ByteSource& clip, const Options& options,
                                                         std::string& error, CancelFlag cancel = {});

    // The best keyframe of walked media decoded with the given parameter sets.
    static std::optional<DecodedPicture> fromWalk(const mp4::ByteSource& clip, const MediaWalk& walk,
                                                  const DecoderConfig& config, const Options& options,
                                                  std::string& error, CancelFlag cancel = {});
};

}  // namespace quintrel::media
