#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mp4/box_walker.h"
#include "mp4/byte_source.h"
#include "mp4/movie_parser.h"

namespace quintrel::mp4 {

enum class ClipVerdict {
    intact,           // boxes, sample tables and every checked sample agree
    partial,          // a playable run of samples from the start, then damage
    mediaIncomplete,  // media data without an index (no moov): an interrupted recording
    contentFailure,   // looks like a clip but its media cannot be trusted
    notVideo,         // not an MP4 with an H.264 or H.265 video track
};

const char* verdictName(ClipVerdict v);

enum class SampleCheck {
    sampled,  // a spread of samples: first, last and evenly between
    full,     // every sample's NAL structure
};

struct ValidateOptions {
    SampleCheck check = SampleCheck::sampled;
    uint32_t sampledCount = 24;
    // Bytes the clip may occupy: a directory entry's size, or what is left of the source.
    std::optional<uint64_t> knownLength;
    // Refuse moov boxes larger than this (hostile sizes).
    uint64_t maxMoovBytes = 64ull << 20;
    // Asked before each sample's framing is read: true stops the check, which then proves nothing.
    std::function<bool()> stopRequested;
};

struct ClipValidation {
    ClipVerdict verdict = ClipVerdict::notVideo;
    TopLevelLayout layout;
    // Bytes that belong to the clip: the end of its boxes, or of its media for a clip without moov.
    uint64_t length = 0;
    std::string codec;  // "h264", "hevc" or ""
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    std::optional<int32_t> durationMs;
    std::optional<int64_t> creationTimeUnix;
    uint32_t sampleCount = 0;
    uint32_t samplesChecked = 0;
    uint32_t samplesBad = 0;
    // Frames decoded without error, when the frames that had to decode were given to the decoder.
    std::optional<uint32_t> framesDecoded;
    // Of those, the frames that had to decode: the ones that could hide a cluster of other data or
    // lie by a join, when not every frame had to; unset when every frame did.
    std::optional<uint32_t> framesAtRisk;
    // Of the frames at risk, those proven by the walk of their slices' syntax instead of the decoder.
    std::optional<uint32_t> framesWalked;
    // Set when only the first frames were given to the decoder, and all of them decoded without
    // error: how many (a live clip's check).
    std::optional<uint32_t> firstFramesDecoded;
    // Why the check of the framing or the decoding proved nothing, when it stopped before its end
    // (time, budget, cancel).
    std::optional<std::string> unproven;
    // Set when every frame that had to be checked decoded, but some that could hide a cluster of
    // other data only decoded: no walk of their slices proves their content, so the clip is not
    // called intact. Says so.
    std::optional<std::string> contentUnproven;
    // Decoded pixels the proof was charged.
    uint64_t pixelsDecoded = 0;
    // Samples playable from the start before the first bad one (full checks only).
    std::optional<uint32_t> playableSamples;
    // Why the clip's movie index, which is there, is not used: its tables cannot be resolved. Its
    // media is then walked as an index-less clip's is, but the recording was not interrupted.
    std::optional<std::string> indexUnused;
    // Media bytes walked for a clip without moov.
    uint64_t mediaEnd = 0;
    uint32_t nalUnitsWalked = 0;
    bool sawKeyframe = false;
    std::vector<std::string> notes;
};

// What a decoder needs of a clip's video track, as the clip's own movie index gives it.
struct VideoIndex {
    std::string codec;  // "h264" or "hevc"
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> decoderConfig;  // avcC/hvcC payload
    std::vector<SampleRange> samples;    // in decode order
    bool hasSyncTable = false;
    std::vector<uint32_t> syncSamples;  // 1-based, as stored
};

class ClipValidator {
  public:
    // index, when given, receives the video track's samples once its tables resolve.
    static ClipValidation validate(const ByteSource& clip, const ValidateOptions& options = {},
                                   VideoIndex* index = nullptr);

    // Checks that one sample is a run of length-prefixed NAL units of the codec that fill it exactly.
    static bool sampleLooksValid(BufferedReader& reader, const SampleRange& sample, uint8_t nalLengthSize,
                                 bool hevc, bool* keyframe = nullptr);
    // The same, telling a sample the check does not reach apart: one of more NAL units than are
    // read in a frame. `why` receives the limit it reached, or what makes it invalid where that is
    // worth saying (a unit of zero bytes).
    enum class Framing { valid, invalid, notChecked };
    static Framing sampleFraming(BufferedReader& reader, const SampleRange& sample, uint8_t nalLengthSize,
                                 bool hevc, bool* keyframe = nullptr, std::string* why = nullptr);

    // Walks length-prefixed NAL units from offset until they stop making sense; answers the end.
    static uint64_t walkNalUnits(const ByteSource& clip, uint64_t offset, uint64_t limit, bool hevc,
                                 uint32_t& units, bool& keyframe);
};

}  // namespace quintrel::mp4
