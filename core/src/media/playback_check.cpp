#include "media/playback_check.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "media/decode_budget.h"
#include "mp4/picture_size.h"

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
    const bool hevc = stream->codecpar->codec_id == AV_CODEC_ID_HEVC;
    const uint8_t* record = stream->codecpar->extradata;
    const size_t recordSize = size_t(std::max(0, stream->codecpar->extradata_size));
    mp4::ParameterSets sets(hevc);
    sets.addAll(mp4::parameterSetsOfRecord(hevc, record, recordSize));
    const int lengthSize = mp4::recordNalLengthSize(hevc, record, recordSize);
    PacketPtr packet = makePacket();
    const std::string setup = ProvenSetups::keyOf(*stream->codecpar);
    if (ProvenSetups::instance().proven(setup)) {
        // The set-up is the record's: parameter sets of the clip's own first sample are not.
        for (int packets = 0; packets < kMaxPackets && av_read_frame(input.format(), packet.get()) >= 0;) {
            const bool video = packet->stream_index == input.videoStreamIndex();
            std::optional<std::string> tooLarge;
            if (video) tooLarge = sets.addSample(packet->data, size_t(packet->size), lengthSize);
            av_packet_unref(packet.get());
            if (tooLarge) {
                check.problem = "the decoder cannot open it: " + *tooLarge;
                return check;
            }
            if (video) break;
            ++packets;
        }
        check.plays = true;
        return check;
    }
    DecodeBudget::Lease lease(DecodeBudget::instance(), sets.heldPixels());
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
            // A picture size the decoder would take from the packet's own parameter sets.
            if (auto tooLarge = sets.addSample(packet->data, size_t(packet->size), lengthSize)) {
                av_packet_unref(packet.get());
                check.problem = "the decoder cannot open it: " + *tooLarge;
                return check;
            }
            lease.growTo(sets.heldPixels());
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
// set-ups, and opening one costs more than decoding a short clip's first frames. Each keeps the
// pictures it held (FFmpeg pools its frames), so the idle ones are bounded by their pixels too.
class IdleDecoders {
  public:
    static constexpr size_t kMaxIdle = 8;
    static constexpr uint64_t kMaxPixels = kMaxIdleDecoderPixels;

    static IdleDecoders& instance() {
        static auto* idle = new IdleDecoders;
        return *idle;
    }
    CodecContextPtr take(const std::string& key) {
        std::lock_guard lock(_mutex);
        for (auto it = _idle.begin(); it != _idle.end(); ++it) {
            if (it->key != key) continue;
            CodecContextPtr ctx = std::move(it->ctx);
            _pixels -= it->pixels;
            _idle.erase(it);
            return ctx;
        }
        return nullptr;
    }
    void give(std::string key, CodecContextPtr ctx, uint64_t pixels) {
        if (pixels > kMaxPixels) return;  // dropped: keeping it would hold more than every idle one may
        avcodec_flush_buffers(ctx.get());
        std::vector<Idle> dropped;  // freed outside the lock
        std::lock_guard lock(_mutex);
        // The oldest goes first.
        while (!_idle.empty() && (_idle.size() >= kMaxIdle || _pixels + pixels > kMaxPixels)) {
            _pixels -= _idle.front().pixels;
            dropped.push_back(std::move(_idle.front()));
            _idle.erase(_idle.begin());
        }
        _pixels += pixels;
        _idle.push_back({std::move(key), std::move(ctx), pixels});
    }
    uint64_t pixels() {
        std::lock_guard lock(_mutex);
        return _pixels;
    }

  private:
    struct Idle {
        std::string key;
        CodecContextPtr ctx;
        uint64_t pixels = 0;
    };
    std::mutex _mutex;
    std::vector<Idle> _idle;
    uint64_t _pixels = 0;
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
    // The declared size is only a hint; the decoder allocates what the SPS says.
    if (uint64_t{index.width} * index.height <= mp4::kMaxPicturePixels) {
        ctx->width = static_cast<int>(index.width);
        ctx->height = static_cast<int>(index.height);
    }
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
    const bool hevc = index.codec == "hevc";
    mp4::ParameterSets sets(hevc);
    sets.addAll(mp4::parameterSetsOfRecord(hevc, index.decoderConfig.data(), index.decoderConfig.size()));
    if (auto tooLarge = sets.candidateTooLarge()) {
        out.problem = *tooLarge;
        return out;
    }
    const int lengthSize =
        mp4::recordNalLengthSize(hevc, index.decoderConfig.data(), index.decoderConfig.size());
    DecodeBudget::Lease lease(DecodeBudget::instance(), sets.heldPixels());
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
        // Parameter sets inside the media count as the record's: no slice reaches the decoder
        // under a picture past the cap, and the budget holds what it allocates.
        if (auto tooLarge = sets.addSample(buffer.data(), s.size, lengthSize)) {
            if (out.problem.empty()) out.problem = *tooLarge;
            healthy = false;
            break;
        }
        lease.growTo(sets.heldPixels());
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
    if (healthy) IdleDecoders::instance().give(key, std::move(ctx), lease.pixels());
    return out;
}

uint64_t idleDecoderPixels() { return IdleDecoders::instance().pixels(); }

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
