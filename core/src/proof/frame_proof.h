#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "mp4/picture_size.h"
#include "proof/proof_budget.h"

namespace quintrel::media {

struct PlaybackCheck {
    bool plays = false;     // the demuxer opened the clip and its first frames decoded
    int framesDecoded = 0;  // 0 when the decoder set-up is proven already: only the demuxer ran
    std::string problem;    // why not, when it does not play
};

// Opens the clip as a player does (FFmpeg's mov demuxer over the same bytes) and decodes its
// first frames, unless a clip with the same decoder set-up has decoded before (alwaysDecode: even
// then). A frame the decoder flags or logs errors for does not count as decoded.
PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames = 1, CancelFlag cancel = {},
                            bool alwaysDecode = false);

// The structure check, then for a clip it finds intact or partial the demuxer's word and its first
// frames, decoded and their errors counted. A clip whose first frames do not decode without error
// is a content failure.
mp4::ClipValidation validateForPlayback(const mp4::ByteSource& clip,
                                        const mp4::ValidateOptions& options = {});

// Pictures larger than this are refused before a decoder opens: the car records at most
// 2896x1876, and a hostile parameter set may claim any size.
inline constexpr int64_t kMaxDecodedPixels = int64_t{4096} * 4096;

// Where a clip's bytes lie on its volume. Other data comes in whole clusters: one that holds the
// start or the length of a video unit breaks the framing, which reading shows, so only the frames
// that wholly hold a cluster, and those by a join of two runs, need the decoder.
struct ClusterLayout {
    uint32_t clusterBytes = 0;   // 0: not known, every frame may hide other data
    uint64_t clusterOrigin = 0;  // a source offset where a cluster begins
    // The clip's runs on the source, in order; empty: one run from clusterOrigin.
    std::vector<mp4::Extent> extents;
};

struct FrameDecodeOptions {
    CancelFlag cancel;
    // Asked between frames as the cancel flag is: a job's own cancel.
    std::function<bool()> stopRequested;
    // A safety net against a hang (a drive that stops answering, a decoder that spins): not a
    // budget. A check it stops proves nothing either way: "not checked: the check ran out of time".
    std::chrono::milliseconds timeLimit{std::chrono::minutes(10)};
    // Shared by every proof of a phase, when set, and this proof's slot in it.
    std::shared_ptr<ProofBudget> shared;
    size_t budgetSlot = 0;
    // When set, only the frames that could hide a cluster of other data (and those by a join) are
    // checked: a frame that wholly holds a cluster by the walk of its slices' syntax where the codec
    // has one (slice_syntax.h), the first frame, those by a join and those the walk does not follow
    // by the decoder, with the frames they depend on. Otherwise every frame is decoded.
    std::optional<ClusterLayout> layout;
    // When set, only this many frames from the start are checked, each by the decoder, and only their
    // samples are read: what a player meets first (a live clip's check, which the file system places).
    uint32_t firstFrames = 0;
};

struct FrameDecode {
    uint32_t samples = 0;                  // video samples in the clip's index
    uint32_t framesDecoded = 0;            // frames the decoder gave without any error
    uint32_t framesDamaged = 0;            // samples the decoder refused, flagged or logged errors for
    uint32_t framesAtRisk = 0;             // frames that had to be checked (every frame without a layout)
    uint32_t framesWalked = 0;             // of those, the ones proven by the walk of their slices' syntax
    bool framingRead = false;              // every sample's units read and checked for foreign bytes
    std::optional<uint32_t> firstDamaged;  // in decode order
    std::string problem;                   // the first problem, or why no decoder ran
    bool stopped = false;                  // cancelled, out of budget or of time before the last frame
    // Frames that could hide a cluster of other data which no walk of their slices proved: the
    // decoder alone may read through other data there.
    uint32_t framesNotWalked = 0;
    uint64_t pixels = 0;  // decoded pixels charged, as the shared budget counts them
    // Every frame that had to be checked decoded or walked whole, and nothing else is wrong.
    bool proven() const {
        return samples > 0 && !stopped && framesDamaged == 0 && framesAtRisk > 0 &&
               framesDecoded + framesWalked >= framesAtRisk;
    }
    bool everyFrameDecoded() const { return samples > 0 && framesDecoded == samples && framesDamaged == 0; }
};

// Reads every sample's video units and refuses bytes an encoder never leaves inside one (three
// bytes of 00 00 00/01/02, an escape 00 00 03 before a byte past 03, a unit ending in a zero byte),
// walks the slices of the frames the layout says to walk, then feeds the samples that must decode
// straight to the decoder (no demuxer) and counts what
// decodes without error: FFmpeg's error returns, corrupt and error flags on the frames, and the
// errors the decoder logs. Decoders are shared between clips of one set-up (codec, size, parameter
// sets) and run on the calling thread only.
FrameDecode decodeFrames(const mp4::ByteSource& clip, const mp4::VideoIndex& index,
                         const FrameDecodeOptions& options = {});
// The same from a clip's bytes alone: its movie index read first.
FrameDecode decodeFrames(const mp4::ByteSource& clip, const FrameDecodeOptions& options = {});
// Pixels of the pictures held by opened decoders kept idle for the next clip of their set-up, and
// the most they may hold.
uint64_t idleDecoderPixels();
inline constexpr uint64_t kMaxIdleDecoderPixels = 2 * mp4::kMaxPicturePixels;

// The structure check of every sample, then decodeFrames (no demuxer): "intact" only when every
// frame that had to decode did without error; a clip whose frames fail later is partial up to the
// first damaged one, and one whose proof stopped is partial with the reason in unproven.
mp4::ClipValidation validateDecoded(const mp4::ByteSource& clip, const mp4::ValidateOptions& options = {},
                                    const FrameDecodeOptions& decode = {});

}  // namespace quintrel::media
