#include "media/playback_check.h"

#include "media/av_clip_input.h"
#include "media/av_types.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quintrel::media {
namespace {

// Packets read before a clip counts as one whose frames do not decode: the decoder may hold a
// few back for reordering, not dozens.
constexpr int kMaxPackets = 48;

}  // namespace

PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames, CancelFlag cancel) {
    quietFfmpegLog();
    PlaybackCheck check;
    AvClipInput input(clip, cancel);
    std::string error;
    if (!input.open(error)) {
        check.problem = "the decoder cannot open it: " + error;
        return check;
    }
    const AVStream* stream = input.videoStream();
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        check.problem = "no decoder for its video";
        return check;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) {
        check.problem = "the decoder cannot take its video parameters";
        return check;
    }
    ctx->thread_count = 1;
    if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        check.problem = "the decoder cannot start: " + avErrorText(rc);
        return check;
    }
    PacketPtr packet = makePacket();
    FramePtr frame = makeFrame();
    auto drain = [&] {
        while (check.framesDecoded < frames) {
            const int rc = avcodec_receive_frame(ctx.get(), frame.get());
            if (rc < 0) return;
            if (frame->width > 0 && frame->height > 0 && !(frame->flags & AV_FRAME_FLAG_CORRUPT))
                ++check.framesDecoded;
            av_frame_unref(frame.get());
        }
    };
    int lastError = 0;
    for (int packets = 0; packets < kMaxPackets && check.framesDecoded < frames;) {
        if (cancel.cancelled()) break;
        const int rc = av_read_frame(input.format(), packet.get());
        if (rc < 0) break;
        if (packet->stream_index == input.videoStreamIndex()) {
            ++packets;
            if (int sent = avcodec_send_packet(ctx.get(), packet.get()); sent < 0 && sent != AVERROR(EAGAIN))
                lastError = sent;
            drain();
        }
        av_packet_unref(packet.get());
    }
    if (check.framesDecoded < frames) {
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
    }
    check.plays = check.framesDecoded > 0;
    if (!check.plays)
        check.problem = lastError < 0 ? "no frame decodes: " + avErrorText(lastError) : "no frame decodes";
    return check;
}

mp4::ClipValidation validateForPlayback(const mp4::ByteSource& clip, const mp4::ValidateOptions& options) {
    mp4::ClipValidation v = mp4::ClipValidator::validate(clip, options);
    if (v.verdict != mp4::ClipVerdict::intact && v.verdict != mp4::ClipVerdict::partial) return v;
    const PlaybackCheck check = checkPlayback(clip);
    if (!check.plays) {
        v.verdict = mp4::ClipVerdict::contentFailure;
        v.notes.push_back(check.problem);
    }
    return v;
}

}  // namespace quintrel::media
