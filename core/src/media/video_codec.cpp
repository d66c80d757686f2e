/*
 * Gathers what a decoder needs from a healthy clip, namely codec, parameter sets, picture size and
 * timing, and writes parameter sets as an Annex B stream. fromClip opens the clip through FFmpeg's
 * demuxer and takes the sets from the codec's extradata. It answers nullopt with a reason unless
 * the video is H.264 or H.265 and has at least one parameter set.
 */
#include "media/video_codec.h"

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "mp4/picture_size.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quintrel::media {

const char* videoCodecName(VideoCodec codec) { return codec == VideoCodec::hevc ? "hevc" : "h264"; }

// The NAL unit is copied unchanged behind a four-byte start code, so it must come without a start
// code or length prefix and with its emulation prevention bytes already in place.
void appendAnnexB(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal, nal + size);
}

std::vector<uint8_t> DecoderConfig::annexB() const {
    std::vector<uint8_t> out;
    // Keeps the stored order, because a decoder must see a parameter set before the ones that
    // refer to it.
    for (const auto& ps : parameterSets) appendAnnexB(out, ps.data(), ps.size());
    return out;
}

std::vector<NalUnit> DecoderConfig::parameterSetsFromRecord(VideoCodec codec, const uint8_t* data,
                                                            size_t size) {
    return mp4::parameterSetsOfRecord(codec == VideoCodec::hevc, data, size);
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
    // FFmpeg reports 0 frames when the count is unknown, and sampleCount then stays 0 as well.
    config.sampleCount = st->nb_frames > 0 ? uint32_t(st->nb_frames) : 0;
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
        // One frame lasts the inverse of the frame rate, converted to time-base units: 25 frames
        // per second on a 1/90000 base gives 3600.
        config.frameDuration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
    } else if (st->nb_frames > 0 && st->duration > 0) {
        // Without a frame rate, the average length stands in: a duration of 90000 over 30 frames
        // gives 3000. If this is not known either, frameDuration stays 0.
        config.frameDuration = st->duration / st->nb_frames;
    }
    return config;
}

}  // namespace quintrel::media
