#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "media/cancel_flag.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "mp4/picture_size.h"

namespace quintrel::media {

struct PlaybackCheck {
    bool plays = false;     // the demuxer opened the clip and its first frames decoded
    int framesDecoded = 0;  // 0 when the decoder set-up is proven already: only the demuxer ran
    std::string problem;    // why not, when it does not play
};

// Opens the clip as a player does (FFmpeg's mov demuxer over the same bytes) and decodes its
// first frames, unless a clip with the same decoder set-up has decoded before.
PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames = 1, CancelFlag cancel = {});

// The structure check, then for a clip it finds intact or partial the demuxer's word and its first
// frame. A clip whose first frames do not decode is a content failure.
mp4::ClipValidation validateForPlayback(const mp4::ByteSource& clip,
                                        const mp4::ValidateOptions& options = {});

// Pictures larger than this are refused before a decoder opens: the car records at most
// 2896x1876, and a hostile parameter set may claim any size.
inline constexpr int64_t kMaxDecodedPixels = int64_t{4096} * 4096;

struct FrameDecodeOptions {
    CancelFlag cancel;
    // Bounds the work whatever the clip claims; a check that runs out proves nothing either way.
    std::chrono::milliseconds budget{std::chrono::minutes(10)};
};

struct FrameDecode {
    uint32_t samples = 0;                  // video samples in the clip's index
    uint32_t framesDecoded = 0;            // frames the decoder gave without any error
    uint32_t framesDamaged = 0;            // samples the decoder refused, flagged or logged errors for
    std::optional<uint32_t> firstDamaged;  // in decode order
    std::string problem;                   // the first problem, or why no decoder ran
    bool stopped = false;                  // cancelled or out of time before the last frame
    bool everyFrameDecoded() const { return samples > 0 && framesDecoded == samples && framesDamaged == 0; }
};

// Feeds every sample of the index straight to the decoder (no demuxer) and counts what decodes
// without error: FFmpeg's error returns, corrupt and error flags on the frames, and the errors the
// decoder logs. Decoders are shared between clips of one set-up (codec, size, parameter sets) and
// run on the calling thread only.
FrameDecode decodeFrames(const mp4::ByteSource& clip, const mp4::VideoIndex& index,
                         const FrameDecodeOptions& options = {});
// The same from a clip's bytes alone: its movie index read first.
FrameDecode decodeFrames(const mp4::ByteSource& clip, const FrameDecodeOptions& options = {});
// Pixels of the pictures held by opened decoders kept idle for the next clip of their set-up, and
// the most they may hold.
uint64_t idleDecoderPixels();
inline constexpr uint64_t kMaxIdleDecoderPixels = 2 * mp4::kMaxPicturePixels;

// validateForPlayback, then every frame decoded: "intact" only when every one decoded without
// error; a clip whose frames fail later is partial up to the first damaged one.
mp4::ClipValidation validateDecoded(const mp4::ByteSource& clip, const mp4::ValidateOptions& options = {},
                                    const FrameDecodeOptions& decode = {});

}  // namespace quintrel::media
