#include "media/playback_check.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <vector>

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

namespace quintrel::media {
namespace {

using Clock = std::chrono::steady_clock;

std::string setupKey(const mp4::VideoIndex& index) {
    std::string key =
        index.codec + ":" + std::to_string(index.width) + "x" + std::to_string(index.height) + ":";
    key.append(reinterpret_cast<const char*>(index.decoderConfig.data()), index.decoderConfig.size());
    return key;
}

// Opened decoders waiting for the next clip of their set-up; a drive's clips share a handful of
// set-ups, and opening one costs more than decoding a short clip's first frames.
class IdleDecoders {
  public:
    static IdleDecoders& instance() {
        static auto* idle = new IdleDecoders;
        return *idle;
    }
    CodecContextPtr take(const std::string& key) {
        std::lock_guard lock(_mutex);
        for (auto it = _idle.begin(); it != _idle.end(); ++it) {
            if (it->first != key) continue;
            CodecContextPtr ctx = std::move(it->second);
            _idle.erase(it);
            return ctx;
        }
        return nullptr;
    }
    void give(std::string key, CodecContextPtr ctx) {
        avcodec_flush_buffers(ctx.get());
        std::lock_guard lock(_mutex);
        // The oldest goes first: each holds its reference pictures.
        if (_idle.size() >= kMaxIdle) _idle.erase(_idle.begin());
        _idle.emplace_back(std::move(key), std::move(ctx));
    }

  private:
    static constexpr size_t kMaxIdle = 8;
    std::mutex _mutex;
    std::vector<std::pair<std::string, CodecContextPtr>> _idle;
};

CodecContextPtr openDecoder(const mp4::VideoIndex& index, std::string& problem) {
    const AVCodecID id = index.codec == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) {
        problem = "no decoder for its video";
        return nullptr;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    if (!index.decoderConfig.empty()) {
        const size_t n = index.decoderConfig.size();
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) throw std::bad_alloc();
        std::copy(index.decoderConfig.begin(), index.decoderConfig.end(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(n);
    }
    ctx->width = static_cast<int>(index.width);
    ctx->height = static_cast<int>(index.height);
    // On the caller's thread only: the check runs as jobs of the core's pool.
    ctx->thread_count = 1;
    ctx->max_pixels = kMaxDecodedPixels;
    // Every error surfaces as a failed call, and every frame is reconstructed, as a player would.
    ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        problem = "the decoder cannot start: " + avErrorText(rc);
        return nullptr;
    }
    return ctx;
}

}  // namespace

FrameDecode decodeFrames(const mp4::ByteSource& clip, const mp4::VideoIndex& index,
                         const FrameDecodeOptions& options) {
    quietFfmpegLog();
    FrameDecode out;
    out.samples = static_cast<uint32_t>(index.samples.size());
    if (index.samples.empty()) {
        out.problem = "no frames in its index";
        return out;
    }
    if (index.codec != "h264" && index.codec != "hevc") {
        out.problem = "no decoder for its video";
        return out;
    }
    if (int64_t{index.width} * index.height > kMaxDecodedPixels) {
        out.problem = "its picture size " + std::to_string(index.width) + "x" + std::to_string(index.height) +
                      " is larger than any the car records";
        return out;
    }
    const std::string key = setupKey(index);
    CodecContextPtr ctx = IdleDecoders::instance().take(key);
    if (!ctx) ctx = openDecoder(index, out.problem);
    if (!ctx) return out;

    std::vector<bool> damaged(index.samples.size(), false);
    auto markDamaged = [&](uint64_t sample, const std::string& why) {
        if (sample >= damaged.size() || damaged[sample]) return;
        damaged[sample] = true;
        ++out.framesDamaged;
        if (!out.firstDamaged || sample < *out.firstDamaged) out.firstDamaged = static_cast<uint32_t>(sample);
        if (out.problem.empty()) out.problem = why;
    };
    std::vector<bool> keyframe(index.samples.size(), !index.hasSyncTable);
    for (uint32_t s : index.syncSamples)
        if (s >= 1 && s <= keyframe.size()) keyframe[s - 1] = true;

    PacketPtr packet = makePacket();
    FramePtr frame = makeFrame();
    if (!packet || !frame) throw std::bad_alloc();
    std::vector<uint8_t> buffer;
    bool healthy = true;
    auto drain = [&] {
        for (;;) {
            const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
            const int rc = avcodec_receive_frame(ctx.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                healthy = false;
                return;
            }
            const uint64_t sample = frame->pts >= 0 ? uint64_t(frame->pts) : damaged.size();
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags)
                markDamaged(sample, "frame " + std::to_string(sample + 1) + " decodes with errors");
            else if (ffmpegErrorsOnThisThread() != errorsBefore)
                markDamaged(sample, "the decoder reports errors in frame " + std::to_string(sample + 1));
            else if (sample < damaged.size() && !damaged[sample])
                ++out.framesDecoded;
            av_frame_unref(frame.get());
        }
    };
    const auto deadline = Clock::now() + options.budget;
    for (size_t i = 0; i < index.samples.size() && healthy; ++i) {
        if (options.cancel.cancelled() || Clock::now() > deadline) {
            out.stopped = true;
            healthy = false;
            break;
        }
        const mp4::SampleRange& s = index.samples[i];
        buffer.assign(size_t{s.size} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        if (s.size == 0 || !clip.readExact(s.offset, buffer.data(), s.size)) {
            markDamaged(i, "frame " + std::to_string(i + 1) + " cannot be read");
            continue;
        }
        packet->data = buffer.data();
        packet->size = static_cast<int>(s.size);
        packet->pts = packet->dts = static_cast<int64_t>(i);
        packet->flags = keyframe[i] ? AV_PKT_FLAG_KEY : 0;
        const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
        int rc = avcodec_send_packet(ctx.get(), packet.get());
        if (rc == AVERROR(EAGAIN)) {
            drain();
            rc = avcodec_send_packet(ctx.get(), packet.get());
        }
        if (rc < 0 && rc != AVERROR(EAGAIN))
            markDamaged(i, "frame " + std::to_string(i + 1) + " does not decode: " + avErrorText(rc));
        else if (ffmpegErrorsOnThisThread() != errorsBefore)
            markDamaged(i, "the decoder reports errors in frame " + std::to_string(i + 1));
        packet->data = nullptr;
        packet->size = 0;
        drain();
    }
    if (healthy) {
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
    }
    if (out.stopped) {
        if (out.problem.empty())
            out.problem = "decoding stopped at its time limit after " + std::to_string(out.framesDecoded) +
                          " of " + std::to_string(out.samples) + " frames";
        return out;
    }
    if (out.framesDecoded + out.framesDamaged < out.samples && out.problem.empty())
        out.problem =
            std::to_string(out.samples - out.framesDecoded - out.framesDamaged) + " frames give no picture";
    if (!out.firstDamaged && out.framesDecoded < out.samples) out.firstDamaged = out.framesDecoded;
    // A decoder left in an error state is not handed to the next clip.
    if (healthy) IdleDecoders::instance().give(key, std::move(ctx));
    return out;
}

FrameDecode decodeFrames(const mp4::ByteSource& clip, const FrameDecodeOptions& options) {
    mp4::VideoIndex index;
    mp4::ValidateOptions vo;
    vo.check = mp4::SampleCheck::sampled;
    const mp4::ClipValidation v = mp4::ClipValidator::validate(clip, vo, &index);
    if (index.samples.empty()) {
        FrameDecode out;
        out.problem = v.notes.empty() ? "no movie index" : v.notes.front();
        return out;
    }
    return decodeFrames(clip, index, options);
}

mp4::ClipValidation validateDecoded(const mp4::ByteSource& clip, const mp4::ValidateOptions& options,
                                    const FrameDecodeOptions& decode) {
    mp4::VideoIndex index;
    mp4::ClipValidation v = mp4::ClipValidator::validate(clip, options, &index);
    if (v.verdict != mp4::ClipVerdict::intact && v.verdict != mp4::ClipVerdict::partial) return v;
    if (const PlaybackCheck check = checkPlayback(clip, 1, decode.cancel); !check.plays) {
        v.verdict = mp4::ClipVerdict::contentFailure;
        v.notes.push_back(check.problem);
        return v;
    }
    const FrameDecode frames = decodeFrames(clip, index, decode);
    if (frames.stopped && frames.framesDamaged == 0) {
        // Nothing found against it, nothing proven: the structure's word stands, and says so.
        v.notes.push_back(frames.problem);
        return v;
    }
    v.framesDecoded = frames.framesDecoded;
    if (frames.everyFrameDecoded()) return v;
    const uint32_t playable = frames.firstDamaged.value_or(0);
    v.notes.push_back(frames.problem);
    if (playable == 0) {
        v.verdict = mp4::ClipVerdict::contentFailure;
        return v;
    }
    v.verdict = mp4::ClipVerdict::partial;
    v.playableSamples = v.playableSamples ? std::min(*v.playableSamples, playable) : playable;
    return v;
}

}  // namespace quintrel::media
