#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "media/media_walker.h"
#include "media/video_codec.h"
#include "mp4/byte_source.h"

namespace quintrel::exporting {

struct RebuildReport {
    uint32_t frames = 0;          // pictures in the rebuilt clip
    uint32_t droppedTail = 0;     // pictures at the end that did not decode and were left out
    bool timingEstimated = true;  // frame times borrowed or assumed, not the stream's own
    uint64_t bytes = 0;
};

// Rebuilds the index of an interrupted recording: its media data is walked into pictures, each is
// decoded once to learn the presentation order and that it plays, and a new MP4 is written around
// the same coded pictures (nothing is re-encoded). Frame times come from the stream's own parameter
// sets when they declare a rate, else from the healthy sibling the parameter sets came from.
class IndexRebuilder {
  public:
    // Where each picture of the longest fully decoded run from the start goes in presentation.
    struct PresentationOrder {
        size_t count = 0;           // pictures of the run
        std::vector<int64_t> rank;  // presentation position of each, by decode position
        int64_t shift = 0;          // how far decoding runs ahead of presentation
    };
    // outputOrder: decode positions in the order the decoder gave the pictures out.
    static PresentationOrder presentationOrder(const std::vector<int64_t>& outputOrder, size_t units);

    struct FrameTiming {
        int timeBaseNum = 1;
        int timeBaseDen = 90000;
        int64_t frameDuration = 3000;
        bool estimated = true;
    };
    // ownRate: the frame rate the stream's parameter sets declare ({0, 1} when none).
    static FrameTiming frameTiming(const media::DecoderConfig& config, int ownRateNum, int ownRateDen);

    // Writes into fd, an empty file opened for reading and writing. Throws std::runtime_error when
    // nothing playable can be written, or "operation cancelled".
    static RebuildReport rebuild(const mp4::ByteSource& clip, const media::MediaWalk& walk,
                                 const media::DecoderConfig& config, int fd, media::CancelFlag cancel = {});
};

}  // namespace quintrel::exporting
