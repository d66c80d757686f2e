#include "media/video_codec.h"

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "mp4/endian.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quintrel::media {
using mp4::be16;

const char* videoCodecName(VideoCodec codec) { return codec == VideoCodec::hevc ? "hevc" : "h264"; }

void appendAnnexB(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal, nal + size);
}

std::vector<uint8_t> DecoderConfig::annexB() const {
    std::vector<uint8_t> out;
    for (const auto& ps : parameterSets) appendAnnexB(out, ps.data(), ps.size());
    return out;
}

std::vector<NalUnit> DecoderConfig::parameterSetsFromRecord(VideoCodec codec, const uint8_t* data,
                                                            size_t size) {
    std::vector<NalUnit> out;
    if (!data || size < 4) return out;
    // Extradata that is already a byte stream: split it at its start codes.
    if (data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && size > 4 && data[3] == 1))) {
        size_t i = 0;
        std::vector<size_t> starts;
        while (i + 3 <= size) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                starts.push_back(i + 3);
                i += 3;
            } else {
                ++i;
            }
        }
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
            while (end > starts[k] && data[end - 1] == 0) --end;
            if (end > starts[k]) out.emplace_back(data + starts[k], data + end);
        }
        return out;
    }
    size_t pos = 0;
    auto take = [&](size_t n) -> bool { return pos + n <= size; };
    // `count` units, each a 16-bit length and its bytes; false when the record ends early.
    auto readUnits = [&](unsigned count) -> bool {
        for (unsigned i = 0; i < count; ++i) {
            if (!take(2)) return false;
            const size_t len = be16(data + pos);
            pos += 2;
            if (!take(len)) return false;
            if (len) out.emplace_back(data + pos, data + pos + len);
            pos += len;
        }
        return true;
    };
    if (codec == VideoCodec::h264) {
        if (size < 7 || data[0] != 1) return out;
        pos = 5;
        for (int list = 0; list < 2; ++list) {
            if (!take(1)) return out;
            const unsigned count = list == 0 ? (data[pos] & 0x1f) : data[pos];
            ++pos;
            if (!readUnits(count)) return out;
        }
        return out;
    }
    if (size < 23) return out;
    pos = 22;
    const unsigned arrays = data[pos++];
    for (unsigned a = 0; a < arrays; ++a) {
        if (!take(3)) return out;
        const unsigned count = be16(data + pos + 1);
        pos += 3;
        if (!readUnits(count)) return out;
    }
    return out;
}

std::optional<DecoderConfig> DecoderConfig::fromClip(const mp4::ByteSource& clip, std::string& error,
                                                     CancelFlag cancel) {
    quietFfmpegLog();
    AvClipInput input(clip, std::move(cancel));
    if (!input.open(error)) return std::nullopt;
    const AVStream* st = input.videoStream();
    const AVCodecParameters* par = st->codecpar;
    DecoderConfig config;
    if (par->codec_id == AV_CODEC_ID_H264) {
        config.codec = VideoCodec::h264;
    } else if (par->codec_id == AV_CODEC_ID_HEVC) {
        config.codec = VideoCodec::hevc;
    } else {
        error = "video is neither H.264 nor H.265";
        return std::nullopt;
    }
    config.parameterSets = parameterSetsFromRecord(config.codec, par->extradata, size_t(par->extradata_size));
    if (config.parameterSets.empty()) {
        error = "no parameter sets in the decoder configuration";
        return std::nullopt;
    }
    config.width = par->width;
    config.height = par->height;
    config.codecTag = par->codec_tag;
    config.timeBaseNum = st->time_base.num;
    config.timeBaseDen = st->time_base.den;
    config.sampleCount = st->nb_frames > 0 ? uint32_t(st->nb_frames) : 0;
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
        config.frameDuration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
    } else if (st->nb_frames > 0 && st->duration > 0) {
        config.frameDuration = st->duration / st->nb_frames;
    }
    return config;
}

}  // namespace quintrel::media
