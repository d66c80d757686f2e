#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

enum class VideoCodec { h264, hevc };

const char* videoCodecName(VideoCodec codec);

using NalUnit = std::vector<uint8_t>;

// What a decoder needs besides the media data: the parameter sets and the stream's timing,
// taken from a healthy clip (its avcC/hvcC) or from parameter sets found in the media itself.
struct DecoderConfig {
    VideoCodec codec = VideoCodec::h264;
    std::vector<NalUnit> parameterSets;  // VPS/SPS/PPS in order, without start codes
    int width = 0;
    int height = 0;
    uint32_t codecTag = 0;  // 'avc1', 'hvc1', ...
    int timeBaseNum = 1;    // stream time base
    int timeBaseDen = 0;
    int64_t frameDuration = 0;  // in time-base units; 0 when unknown
    uint32_t sampleCount = 0;   // samples of the healthy clip
    bool fromMediaItself = false;

    // The parameter sets as an Annex B byte stream (start codes in front of each).
    std::vector<uint8_t> annexB() const;

    // Reads a healthy clip's video configuration; nullopt with a reason when it has none.
    static std::optional<DecoderConfig> fromClip(const mp4::ByteSource& clip, std::string& error,
                                                 CancelFlag cancel = {});
    // Parameter sets out of an avcC or hvcC record.
    static std::vector<NalUnit> parameterSetsFromRecord(VideoCodec codec, const uint8_t* data, size_t size);
};

// Appends one NAL unit to an Annex B stream.
void appendAnnexB(std::vector<uint8_t>& out, const uint8_t* nal, size_t size);

}  // namespace quintrel::media
