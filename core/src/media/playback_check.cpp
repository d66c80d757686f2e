#include "media/playback_check.h"

#include <mutex>
#include <set>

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

// Decoder set-ups (codec, picture size and parameter sets) whose first frame has decoded in this
// process. A drive's clips share a handful of them, so most clips need only the demuxer's word;
// a set-up never seen is decoded once.
class ProvenSetups {
  public:
    static ProvenSetups& instance() {
        static auto* setups = new ProvenSetups;
        return *setups;
    }
    static std::string keyOf(const AVCodecParameters& p) {
        std::string key = std::to_string(int(p.codec_id)) + ":" + std::to_string(p.width) + "x" +
                          std::to_string(p.height) + ":";
        if (p.extradata && p.extradata_size > 0)
            key.append(reinterpret_cast<const char*>(p.extradata), size_t(p.extradata_size));
        return key;
    }
    bool proven(const std::string& key) {
        std::lock_guard lock(_mutex);
        return _keys.count(key) != 0;
    }
    void add(const std::string& key) {
        std::lock_guard lock(_mutex);
        if (_keys.size() >= kMaxKeys) _keys.clear();
        _keys.insert(key);
    }

  private:
    static constexpr size_t kMaxKeys = 256;
    std::mutex _mutex;
    std::set<std::string> _keys;
};

}  // namespace

PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames, CancelFlag cancel) {
    quietFfmpegLog();
    PlaybackCheck check;
    // Small reads: the demuxer wants the index and the first packets, not whole megabytes.
    AvClipInput input(clip, cancel, 32 * 1024);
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
    const std::string setup = ProvenSetups::keyOf(*stream->codecpar);
    if (ProvenSetups::instance().proven(setup)) {
        check.plays = true;
        return check;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) {
        check.problem = "the decoder cannot take its video parameters";
        return check;
    }
    ctx->thread_count = 1;
    // Whether a frame decodes does not depend on how it is filtered for display.
    ctx->skip_loop_filter = AVDISCARD_ALL;
    ctx->skip_idct = AVDISCARD_ALL;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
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
            // A frame the decoder holds back for reordering is given up at once by a flush.
            if (check.framesDecoded < frames && packets >= frames && (packet->flags & AV_PKT_FLAG_KEY) &&
                !(packet->flags & AV_PKT_FLAG_DISCARD)) {
                av_packet_unref(packet.get());
                break;
            }
        }
        av_packet_unref(packet.get());
    }
    if (check.framesDecoded < frames) {
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
    }
    check.plays = check.framesDecoded > 0;
    if (check.plays) ProvenSetups::instance().add(setup);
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
