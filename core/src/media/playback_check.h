#pragma once
#include <string>

#include "media/cancel_flag.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"

namespace quintrel::media {

struct PlaybackCheck {
    bool plays = false;     // the demuxer opened the clip and its first frames decoded
    int framesDecoded = 0;  // 0 when the decoder set-up is proven already: only the demuxer ran
    std::string problem;    // why not, when it does not play
};

// Opens the clip as a player does (FFmpeg's mov demuxer over the same bytes) and decodes its
// first frames, unless a clip with the same decoder set-up has decoded before.
PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames = 1, CancelFlag cancel = {});

// The structure check, then for a clip it finds intact or partial the decoder's word: "intact"
// means its frames decode. A clip whose first frames do not decode is a content failure.
mp4::ClipValidation validateForPlayback(const mp4::ByteSource& clip,
                                        const mp4::ValidateOptions& options = {});

}  // namespace quintrel::media
