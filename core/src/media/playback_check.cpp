#include "media/playback_check.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "media/bounded_cache.h"
#include "media/decode_budget.h"
#include "media/slice_syntax.h"
#include "mp4/picture_size.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quintrel::media {
namespace {

// Packets read before a clip counts as one whose frames do not decode: the decoder may hold a
// few back for reordering, not dozens.
constexpr int kMaxPackets = 48;
// Frames a check for playback decodes: the first few, with the pictures they refer to.
constexpr int kPlaybackFrames = 4;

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
    bool proven(const std::string& key) const { return _keys.contains(key); }
    void add(const std::string& key) { _keys.add(key, true); }

  private:
    static constexpr size_t kMaxKeys = 256;
    BoundedCache<bool> _keys{kMaxKeys};
};

}  // namespace

PlaybackCheck checkPlayback(const mp4::ByteSource& clip, int frames, CancelFlag cancel, bool alwaysDecode) {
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
    if (!alwaysDecode && ProvenSetups::instance().proven(setup)) {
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
    // The decoder's errors count, not only whether a picture came out: a frame it flags, or one it
    // logs errors for, does not play as recorded.
    int decodeErrors = 0;
    auto drain = [&] {
        while (check.framesDecoded < frames) {
            const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
            const int rc = avcodec_receive_frame(ctx.get(), frame.get());
            if (rc < 0) return;
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags ||
                ffmpegErrorsOnThisThread() != errorsBefore)
                ++decodeErrors;
            else if (frame->width > 0 && frame->height > 0)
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
            const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
            if (int sent = avcodec_send_packet(ctx.get(), packet.get()); sent < 0 && sent != AVERROR(EAGAIN))
                lastError = sent;
            if (lastError < 0 || ffmpegErrorsOnThisThread() != errorsBefore) ++decodeErrors;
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
    check.plays = check.framesDecoded > 0 && decodeErrors == 0;
    if (check.plays) ProvenSetups::instance().add(setup);
    if (!check.plays)
        check.problem = lastError < 0      ? "no frame decodes: " + avErrorText(lastError)
                        : decodeErrors > 0 ? "the decoder reports errors in its first frames"
                                           : "no frame decodes";
    return check;
}

mp4::ClipValidation validateForPlayback(const mp4::ByteSource& clip, const mp4::ValidateOptions& options) {
    mp4::ClipValidation v = mp4::ClipValidator::validate(clip, options);
    if (v.verdict != mp4::ClipVerdict::intact && v.verdict != mp4::ClipVerdict::partial) return v;
    // The copy's own frames, whatever set-up decoded before.
    const PlaybackCheck check = checkPlayback(clip, kPlaybackFrames, {}, true);
    if (!check.plays) {
        v.verdict = mp4::ClipVerdict::contentFailure;
        v.notes.push_back(check.problem);
    } else {
        v.firstFramesDecoded = static_cast<uint32_t>(check.framesDecoded);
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
        // What the decoder itself codes counts too, should it have taken a set the reader here did not.
        const uint64_t coded =
            uint64_t(std::max(0, ctx->coded_width)) * uint64_t(std::max(0, ctx->coded_height));
        pixels = std::max(pixels, coded * uint64_t(std::clamp(ctx->refs, 0, 16) + 2));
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

namespace {

uint8_t nalLengthSizeOf(const mp4::VideoIndex& index) {
    const auto& c = index.decoderConfig;
    if (index.codec == "hevc") return c.size() > 21 ? uint8_t((c[21] & 3) + 1) : 4;
    return c.size() > 4 ? uint8_t((c[4] & 3) + 1) : 4;
}

uint64_t lengthAt(const uint8_t* p, uint8_t n) {
    uint64_t v = 0;
    for (uint8_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// What an encoder never leaves inside a video unit: it escapes every 00 00 0x, and a unit ends with
// its stop bit, so its last byte is never zero. Empty when none of it is there.
std::string foreignBytes(const uint8_t* p, size_t n) {
    if (n > 1 && p[n - 1] == 0) return "ends in zero bytes past where its bits end";
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros == 0) {
            // Only a zero byte starts what is looked for: the bytes before the next one pass at once.
            const void* zero = std::memchr(p + i, 0, n - i);
            if (!zero) break;
            i = size_t(static_cast<const uint8_t*>(zero) - p);
        }
        const uint8_t b = p[i];
        if (zeros >= 2) {
            if (b <= 2) return "holds a run of zeros that an encoder always escapes";
            if (b == 3) {
                if (i + 1 < n && p[i + 1] > 3) return "holds an escape that an encoder never writes";
                zeros = 0;
                continue;
            }
        }
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return {};
}

// Whether a sync sample starts with an instantaneous refresh, after which nothing refers back: from
// any other, the frames that follow may need the pictures before it.
bool startsAfresh(const mp4::ByteSource& clip, const mp4::SampleRange& s, uint8_t nls, bool hevc) {
    uint64_t at = s.offset;
    const uint64_t end = s.offset + s.size;
    uint8_t head[8];
    for (int units = 0; units < 16 && at + nls + 2 <= end; ++units) {
        if (!clip.readExact(at, head, size_t(nls) + 2)) return false;
        const uint64_t n = lengthAt(head, nls);
        const uint8_t b = head[nls];
        if (hevc) {
            const uint8_t type = (b >> 1) & 0x3F;
            if (type < 32) return type == 19 || type == 20;
        } else {
            const uint8_t type = b & 0x1F;
            if (type >= 1 && type <= 5) return type == 5;
        }
        if (n == 0) return false;
        at += nls + n;
    }
    return false;
}

// Why a frame must be checked: its clusters are not known, it is the first (the decoder's set-up),
// it lies by a join of two runs, or it wholly holds a cluster of the volume.
enum class Risk : uint8_t { none, unknownLayout, first, join, cluster };

// The frames that must be checked, and why; all of them without a layout, or with one whose
// clusters are not known.
// holdsCluster: the frames that wholly hold a cluster, whatever else puts them at risk.
std::vector<Risk> framesAtRisk(const mp4::ByteSource& clip, const mp4::VideoIndex& index,
                               const std::optional<ClusterLayout>& layout, std::vector<bool>& holdsCluster) {
    const size_t n = index.samples.size();
    holdsCluster.assign(n, false);
    if (!layout || layout->clusterBytes == 0) return std::vector<Risk>(n, Risk::unknownLayout);
    std::vector<Risk> risk(n, Risk::none);
    const uint64_t cluster = layout->clusterBytes;
    const std::vector<mp4::Extent> runs = layout->extents.empty()
                                              ? std::vector<mp4::Extent>{{layout->clusterOrigin, clip.size()}}
                                              : layout->extents;
    std::vector<uint64_t> whole;  // clip offsets of clusters that lie wholly in one run
    std::vector<uint64_t> joins;
    uint64_t logical = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (k > 0) joins.push_back(logical);
        const uint64_t phase =
            (runs[k].sourceOffset % cluster + cluster - layout->clusterOrigin % cluster) % cluster;
        for (uint64_t at = phase == 0 ? 0 : cluster - phase; at + cluster <= runs[k].length; at += cluster)
            whole.push_back(logical + at);
        logical += runs[k].length;
    }
    for (size_t i = 0; i < n; ++i) {
        const mp4::SampleRange& s = index.samples[i];
        const uint64_t end = s.offset + s.size;
        if (auto it = std::lower_bound(whole.begin(), whole.end(), s.offset);
            it != whole.end() && *it + cluster <= end) {
            holdsCluster[i] = true;
            if (risk[i] == Risk::none) risk[i] = Risk::cluster;
        }
        if (auto it = std::lower_bound(joins.begin(), joins.end(), s.offset);
            it != joins.end() && *it < end) {
            if (i > 0) risk[i - 1] = Risk::join;
            risk[i] = Risk::join;
            if (i + 1 < n) risk[i + 1] = Risk::join;
        }
    }
    risk[0] = Risk::first;
    return risk;
}

constexpr const char* kOutOfTime = "not checked: the check ran out of time";

std::string framesText(uint32_t done, uint32_t of) {
    return std::to_string(done) + " of " + std::to_string(of) + (of == 1 ? " frame" : " frames");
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
    const uint8_t nls = nalLengthSizeOf(index);
    const size_t n = index.samples.size();

    // Which frames are checked and how. Where a walk is written for the codec every frame at risk
    // is walked through its slices' syntax, and one that could hide a cluster is proven by it; the
    // first frame (the decoder's set-up), the frames by a join and those the walk does not follow
    // go to the decoder, each with the frames it depends on.
    std::vector<bool> holdsCluster;
    std::vector<Risk> atRisk = framesAtRisk(clip, index, options.layout, holdsCluster);
    // The first frames alone: nothing past them is read.
    const size_t readUpTo = options.firstFrames ? std::min<size_t>(n, options.firstFrames) : n;
    if (options.firstFrames) {
        std::fill(atRisk.begin(), atRisk.end(), Risk::none);
        std::fill(atRisk.begin(), atRisk.begin() + long(readUpTo), Risk::first);
    }
    std::unique_ptr<SliceSyntaxWalker> walker;
    if (options.layout && options.layout->clusterBytes != 0 && !options.firstFrames) {
        walker = makeSliceSyntaxWalker(hevc);
        if (walker)
            for (const auto& unit :
                 mp4::parameterSetsOfRecord(hevc, index.decoderConfig.data(), index.decoderConfig.size()))
                walker->addUnit(unit.data(), unit.size());
    }
    std::vector<bool> walk(n, false);
    std::vector<bool> mustDecode(n, false);
    for (size_t i = 0; i < n; ++i) {
        if (atRisk[i] == Risk::none) continue;
        ++out.framesAtRisk;
        // The first frame and those by a join are walked as well: the decoder alone can read
        // through other data inside a slice.
        walk[i] = walker != nullptr && atRisk[i] != Risk::unknownLayout;
        mustDecode[i] = atRisk[i] != Risk::cluster || !walker;
    }
    std::vector<uint32_t> syncs;
    if (index.hasSyncTable) {
        for (uint32_t s : index.syncSamples)
            if (s >= 1 && s <= n) syncs.push_back(s - 1);
        std::sort(syncs.begin(), syncs.end());
        syncs.erase(std::unique(syncs.begin(), syncs.end()), syncs.end());
    }
    std::vector<bool> keyframe(n, !index.hasSyncTable);
    for (uint32_t s : syncs) keyframe[s] = true;
    std::vector<int> afresh(syncs.size(), -1);  // read when first needed
    // The frames to feed: each one that must decode with those it depends on, from the sync sample
    // before it (one further back where that sync sample does not start afresh).
    auto feedFor = [&](const std::vector<bool>& decode) {
        std::vector<bool> feed(n, false);
        size_t fedUpTo = 0;  // feed[0, fedUpTo) decided by earlier frames
        for (size_t i = 0; i < n; ++i) {
            if (!decode[i]) continue;
            size_t from = i;
            if (index.hasSyncTable) {
                auto it = std::upper_bound(syncs.begin(), syncs.end(), uint32_t(i));
                if (it == syncs.begin()) {
                    from = 0;
                } else {
                    const size_t k = size_t(it - syncs.begin()) - 1;
                    from = syncs[k];
                    if (from != 0) {
                        if (afresh[k] < 0)
                            afresh[k] = startsAfresh(clip, index.samples[from], nls, hevc) ? 1 : 0;
                        if (afresh[k] == 0) from = k > 0 ? syncs[k - 1] : 0;
                    }
                }
            }
            for (size_t j = std::max(from, fedUpTo); j <= i; ++j) feed[j] = true;
            fedUpTo = std::max(fedUpTo, i + 1);
        }
        return feed;
    };

    const std::string key = setupKey(index);
    CodecContextPtr ctx = IdleDecoders::instance().take(key);
    if (!ctx) ctx = openDecoder(index, out.problem);
    if (!ctx) return out;

    std::vector<bool> damaged(n, false);
    std::vector<bool> pictured(n, false);
    std::vector<bool> walked(n, false);       // proven by the walk of its slices
    std::vector<bool> walkedWhole(n, false);  // its slices parsed to their end, whether or not decoded too
    auto markDamaged = [&](uint64_t sample, const std::string& why) {
        if (sample >= damaged.size() || damaged[sample]) return;
        damaged[sample] = true;
        ++out.framesDamaged;
        if (!out.firstDamaged || sample < *out.firstDamaged) out.firstDamaged = static_cast<uint32_t>(sample);
        if (out.problem.empty()) out.problem = why;
    };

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
            else if (sample < damaged.size() && !damaged[sample] && !pictured[sample]) {
                pictured[sample] = true;
                ++out.framesDecoded;
            }
            av_frame_unref(frame.get());
        }
    };
    // A run of frames ends with the decoder drained and made ready for the next run.
    bool inRun = false;
    auto endRun = [&] {
        if (!inRun) return;
        inRun = false;
        if (!healthy) return;
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
        avcodec_flush_buffers(ctx.get());
    };
    const auto deadline = Clock::now() + options.timeLimit;
    // A frame costs the picture its SPS codes: the size the sample entry declares bounds nothing.
    auto picturePixels = [&] {
        const std::optional<mp4::SpsInfo> sps = sets.current();
        return sps ? uint64_t{sps->coded.width} * sps->coded.height : uint64_t{index.width} * index.height;
    };
    std::string stopReason;
    bool framingWhole = true;
    std::vector<bool> retry(n, false);  // walked frames the walk does not follow: they decode
    bool anyRetry = false;
    // The first pass reads every sample's framing, walks the frames to walk and feeds the frames to
    // feed; a later pass feeds only.
    auto pass = [&](const std::vector<bool>& feed, bool first) {
        for (size_t i = 0; i < readUpTo && healthy; ++i) {
            if (!first && !feed[i]) continue;
            const bool stopAsked =
                options.cancel.cancelled() || (options.stopRequested && options.stopRequested());
            const bool outOfTime = !stopAsked && Clock::now() > deadline;
            bool spent = false;
            if (!stopAsked && !outOfTime && feed[i]) {
                const uint64_t pixels = picturePixels();
                out.pixels += pixels;
                spent = options.shared && !options.shared->charge(pixels, options.budgetSlot);
            }
            if (stopAsked || outOfTime || spent) {
                const std::string done = framesText(static_cast<uint32_t>(i), out.samples);
                if (stopAsked)
                    stopReason = "decoding was cancelled after " + done;
                else if (outOfTime)
                    stopReason = kOutOfTime;
                else
                    stopReason = "the scan's budget of decoded pictures ran out after " + done;
                out.stopped = true;
                healthy = false;
                break;
            }
            const mp4::SampleRange& s = index.samples[i];
            buffer.assign(size_t{s.size} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            if (s.size == 0 || !clip.readExact(s.offset, buffer.data(), s.size)) {
                framingWhole = false;
                markDamaged(i, "frame " + std::to_string(i + 1) + " cannot be read");
                endRun();
                continue;
            }
            // Parameter sets inside the media count as the record's: no slice reaches the decoder
            // under a picture past the cap, and the budget holds what it allocates.
            if (feed[i]) {
                if (auto tooLarge = sets.addSample(buffer.data(), s.size, lengthSize)) {
                    out.problem = *tooLarge;
                    healthy = false;
                    break;
                }
                lease.growTo(sets.heldPixels());
            }
            if (first) {
                // The units' framing, and the bytes inside each unit that no encoder leaves there.
                bool framed = true;
                for (size_t at = 0; at < s.size;) {
                    if (s.size - at < size_t{nls} + 1) {
                        markDamaged(i,
                                    "the video units of frame " + std::to_string(i + 1) + " do not fill it");
                        framed = false;
                        break;
                    }
                    const uint64_t unit = lengthAt(buffer.data() + at, nls);
                    at += nls;
                    if (unit == 0 || unit > s.size - at) {
                        markDamaged(i,
                                    "the video units of frame " + std::to_string(i + 1) + " do not fill it");
                        framed = false;
                        break;
                    }
                    if (std::string why = foreignBytes(buffer.data() + at, size_t(unit)); !why.empty()) {
                        markDamaged(i, "a video unit of frame " + std::to_string(i + 1) + " " + why);
                        framed = false;
                        break;
                    }
                    // The walk holds the parameter sets as a decoder does, from every sample.
                    if (walker && !walk[i]) walker->addUnit(buffer.data() + at, size_t(unit));
                    at += size_t(unit);
                }
                if (walk[i] && framed) {
                    const SliceSyntax r = walker->walkSample(buffer.data(), s.size, nls);
                    if (r.result == SliceSyntax::Result::whole) {
                        walkedWhole[i] = true;
                        if (!mustDecode[i]) {
                            walked[i] = true;
                            ++out.framesWalked;
                        }
                    } else if (r.result == SliceSyntax::Result::damaged) {
                        markDamaged(i, "the coded data of frame " + std::to_string(i + 1) + " " + r.problem);
                    } else if (!mustDecode[i]) {
                        retry[i] = true;
                        anyRetry = true;
                    }
                }
            }
            if (!feed[i]) {
                endRun();
                continue;
            }
            inRun = true;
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
        endRun();
    };
    pass(feedFor(mustDecode), true);
    if (anyRetry && healthy) {
        // A frame the walk does not follow is decoded as every frame was before the walk.
        std::vector<bool> decode(n, false);
        for (size_t i = 0; i < n; ++i) decode[i] = retry[i] && !damaged[i];
        pass(feedFor(decode), false);
    }
    out.framingRead = !out.stopped && framingWhole && readUpTo == n;
    if (out.stopped) {
        if (options.shared) options.shared->countUnproven();
        out.problem = out.problem.empty() ? stopReason : stopReason + "; " + out.problem;
        return out;
    }
    // A frame at risk that gave no picture is not proven; one held back for reordering may be lost
    // to a later frame's error, so the first damage found stands.
    uint32_t missing = 0;
    std::optional<uint32_t> firstMissing;
    for (size_t i = 0; i < n; ++i) {
        if (atRisk[i] == Risk::none || pictured[i] || walked[i] || damaged[i]) continue;
        ++missing;
        if (!firstMissing) firstMissing = static_cast<uint32_t>(i);
    }
    if (!out.firstDamaged) out.firstDamaged = firstMissing;
    for (size_t i = 0; i < n; ++i)
        if (holdsCluster[i] && !walkedWhole[i] && !damaged[i]) ++out.framesNotWalked;
    if (missing > 0 && out.problem.empty())
        out.problem = missing == 1 ? std::string("1 frame gives no picture")
                                   : std::to_string(missing) + " frames give no picture";
    out.framesDamaged += missing;
    // A decoder left in an error state is not handed to the next clip.
    if (healthy) IdleDecoders::instance().give(key, std::move(ctx), lease.pixels());
    return out;
}

uint64_t idleDecoderPixels() { return IdleDecoders::instance().pixels(); }

ProofBudget::ProofBudget(uint64_t pixels, size_t slots)
    : _pixelLimit(pixels), _tree(std::max<size_t>(slots, 1) + 1, 0) {}

uint64_t ProofBudget::prefix(size_t slot) const {
    uint64_t sum = 0;
    for (size_t i = std::min(slot + 1, _tree.size() - 1); i > 0; i -= i & (~i + 1)) sum += _tree[i];
    return sum;
}

bool ProofBudget::charge(uint64_t pixels, size_t slot) {
    std::lock_guard lock(_mutex);
    slot = std::min(slot, _tree.size() - 2);
    for (size_t i = slot + 1; i < _tree.size(); i += i & (~i + 1)) _tree[i] += pixels;
    _total += pixels;
    return prefix(slot) <= _pixelLimit;
}

bool ProofBudget::fits(size_t slot) const {
    std::lock_guard lock(_mutex);
    return prefix(std::min(slot, _tree.size() - 2)) <= _pixelLimit;
}

uint64_t ProofBudget::pixelsCharged() const {
    std::lock_guard lock(_mutex);
    return _total;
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
    if (v.unproven) return v;  // the framing check was stopped: no decode follows it
    const FrameDecode frames = decodeFrames(clip, index, decode);
    v.pixelsDecoded = frames.pixels;
    if (frames.stopped && frames.framesDamaged == 0) {
        // Nothing found against it and nothing proven: it is not called intact, and says why.
        v.unproven = frames.problem;
        v.notes.push_back(frames.problem);
        if (v.verdict == mp4::ClipVerdict::intact) v.verdict = mp4::ClipVerdict::partial;
        return v;
    }
    v.framesDecoded = frames.framesDecoded;
    if (decode.layout && frames.framesAtRisk < frames.samples) v.framesAtRisk = frames.framesAtRisk;
    if (frames.framesWalked > 0) v.framesWalked = frames.framesWalked;
    if (frames.proven()) {
        if (frames.framesNotWalked > 0) {
            const uint32_t k = frames.framesNotWalked;
            v.contentUnproven =
                (k == 1 ? std::string("the 1 frame that could hide a cluster of other data "
                                      "decoded, but no walk of its slices proves its content")
                        : "the " + std::to_string(k) +
                              " frames that could hide a cluster of other data decoded, but no "
                              "walk of their slices proves their content");
            v.notes.push_back(*v.contentUnproven);
        }
        return v;
    }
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
