#pragma once
#include <cstdint>
#include <string>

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
    // Writes into fd, an empty file opened for reading and writing. Throws std::runtime_error when
    // nothing playable can be written, or "operation cancelled".
    static RebuildReport rebuild(const mp4::ByteSource& clip, const media::MediaWalk& walk,
                                 const media::DecoderConfig& config, int fd, media::CancelFlag cancel = {});
};

}  // namespace quintrel::exporting
