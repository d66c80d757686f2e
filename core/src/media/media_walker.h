#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "media/video_codec.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

// One coded picture in the media data: a run of length-prefixed NAL units.
struct AccessUnit {
    uint64_t offset = 0;  // of its first length prefix, from the clip's start
    uint32_t size = 0;    // bytes, prefixes included
    bool keyframe = false;
};

// The media data of a clip read without its index.
struct MediaWalk {
    VideoCodec codec = VideoCodec::h264;
    uint64_t mediaStart = 0;
    uint64_t mediaEnd = 0;  // where the NAL units stop making sense
    std::vector<AccessUnit> units;
    // VPS/SPS/PPS found in the media itself, first of each kind, in stream order.
    std::vector<NalUnit> parameterSets;
    // The walk stopped at a NAL unit cut off by the end of the data.
    bool truncatedTail = false;

    size_t firstKeyframe() const;  // units.size() when there is none
};

// Walks the length-prefixed NAL units of a clip's mdat and groups them into access units.
class MediaWalker {
  public:
    // codecHint: try that codec first (from a sibling clip); both are tried either way.
    static std::optional<MediaWalk> walk(const mp4::ByteSource& clip, std::string& error,
                                         std::optional<VideoCodec> codecHint = std::nullopt,
                                         CancelFlag cancel = {});

    // The same walk over a known range with a known codec and prefix length.
    static MediaWalk walkRange(const mp4::ByteSource& clip, uint64_t start, uint64_t end, VideoCodec codec,
                               uint8_t lengthSize = 4, CancelFlag cancel = {});

    // The units of one access unit as an Annex B byte stream.
    static bool readAnnexB(const mp4::ByteSource& clip, const AccessUnit& unit, std::vector<uint8_t>& out,
                           uint8_t lengthSize = 4);
};

}  // namespace quintrel::media
