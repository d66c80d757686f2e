#include "proof/frame_proof.h"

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

namespace {

// One clip's frames through the proof: which frames are checked and how, the passes that read,
// walk and decode them, and what of them is proven. Where a walk is written for the codec every
// frame at risk is walked through its slices' syntax, and one that could hide a cluster is proven
// by it; the first frame (the decoder's set-up), the frames by a join and those the walk does not
// follow go to the decoder, each with the frames it depends on.
class FrameProof {
  public:
    FrameProof(const mp4::ByteSource& clip, const mp4::VideoIndex& index, const FrameDecodeOptions& options)
        : _clip(clip),
          _index(index),
          _options(options),
          _hevc(index.codec == "hevc"),
          _n(index.samples.size()),
          _sets(_hevc) {}

    FrameDecode run() {
        _out.samples = static_cast<uint32_t>(_n);
        if (!admit()) return _out;
        planFrames();
        readSyncSamples();
        _ctx = IdleDecoders::instance().take(_key);
        if (!_ctx) _ctx = openDecoder(_index, _out.problem);
        if (!_ctx) return _out;
        _deadline = Clock::now() + _options.timeLimit;
        _damaged.assign(_n, false);
        _pictured.assign(_n, false);
        _walked.assign(_n, false);
        _walkedWhole.assign(_n, false);
        _retry.assign(_n, false);
        _packet = makePacket();
        _frame = makeFrame();
        if (!_packet || !_frame) throw std::bad_alloc();
        pass(feedFor(_mustDecode), true);
        if (_anyRetry && _healthy) {
            // A frame the walk does not follow is decoded as every frame was before the walk.
            std::vector<bool> decode(_n, false);
            for (size_t i = 0; i < _n; ++i) decode[i] = _retry[i] && !_damaged[i];
            pass(feedFor(decode), false);
        }
        _out.framingRead = !_out.stopped && _framingWhole && _readUpTo == _n;
        if (_out.stopped) {
            if (_options.shared) _options.shared->countUnproven();
            _out.problem = _out.problem.empty() ? _stopReason : _stopReason + "; " + _out.problem;
            return _out;
        }
        summarise();
        // A decoder left in an error state is not handed to the next clip.
        if (_healthy) IdleDecoders::instance().give(_key, std::move(_ctx), _lease->pixels());
        return _out;
    }

  private:
    // Whether a decoder may be opened for the clip: frames, a codec with a decoder, and the
    // record's parameter sets within the picture cap; the budget's lease for what they hold.
    bool admit() {
        if (_index.samples.empty()) {
            _out.problem = "no frames in its index";
            return false;
        }
        if (_index.codec != "h264" && _index.codec != "hevc") {
            _out.problem = "no decoder for its video";
            return false;
        }
        const auto& record = _index.decoderConfig;
        _sets.addAll(mp4::parameterSetsOfRecord(_hevc, record.data(), record.size()));
        if (auto tooLarge = _sets.candidateTooLarge()) {
            _out.problem = *tooLarge;
            return false;
        }
        _lengthSize = mp4::recordNalLengthSize(_hevc, record.data(), record.size());
        _lease.emplace(DecodeBudget::instance(), _sets.heldPixels());
        _nls = nalLengthSizeOf(_index);
        _key = setupKey(_index);
        return true;
    }

    // Which frames are walked and which must decode.
    void planFrames() {
        _atRisk = framesAtRisk(_clip, _index, _options.layout, _holdsCluster);
        // The first frames alone: nothing past them is read.
        _readUpTo = _options.firstFrames ? std::min<size_t>(_n, _options.firstFrames) : _n;
        if (_options.firstFrames) {
            std::fill(_atRisk.begin(), _atRisk.end(), Risk::none);
            std::fill(_atRisk.begin(), _atRisk.begin() + long(_readUpTo), Risk::first);
        }
        if (_options.layout && _options.layout->clusterBytes != 0 && !_options.firstFrames) {
            _walker = makeSliceSyntaxWalker(_hevc);
            if (_walker)
                for (const auto& unit : mp4::parameterSetsOfRecord(_hevc, _index.decoderConfig.data(),
                                                                   _index.decoderConfig.size()))
                    _walker->addUnit(unit.data(), unit.size());
        }
        _walk.assign(_n, false);
        _mustDecode.assign(_n, false);
        for (size_t i = 0; i < _n; ++i) {
            if (_atRisk[i] == Risk::none) continue;
            ++_out.framesAtRisk;
            // The first frame and those by a join are walked as well: the decoder alone can read
            // through other data inside a slice.
            _walk[i] = _walker != nullptr && _atRisk[i] != Risk::unknownLayout;
            _mustDecode[i] = _atRisk[i] != Risk::cluster || !_walker;
        }
    }

    void readSyncSamples() {
        if (_index.hasSyncTable) {
            for (uint32_t s : _index.syncSamples)
                if (s >= 1 && s <= _n) _syncs.push_back(s - 1);
            std::sort(_syncs.begin(), _syncs.end());
            _syncs.erase(std::unique(_syncs.begin(), _syncs.end()), _syncs.end());
        }
        _keyframe.assign(_n, !_index.hasSyncTable);
        for (uint32_t s : _syncs) _keyframe[s] = true;
        _afresh.assign(_syncs.size(), -1);  // read when first needed
    }

    // The frames to feed: each one that must decode with those it depends on, from the sync sample
    // before it (one further back where that sync sample does not start afresh).
    std::vector<bool> feedFor(const std::vector<bool>& decode) {
        std::vector<bool> feed(_n, false);
        size_t fedUpTo = 0;  // feed[0, fedUpTo) decided by earlier frames
        for (size_t i = 0; i < _n; ++i) {
            if (!decode[i]) continue;
            size_t from = i;
            if (_index.hasSyncTable) {
                auto it = std::upper_bound(_syncs.begin(), _syncs.end(), uint32_t(i));
                if (it == _syncs.begin()) {
                    from = 0;
                } else {
                    const size_t k = size_t(it - _syncs.begin()) - 1;
                    from = _syncs[k];
                    if (from != 0) {
                        if (_afresh[k] < 0)
                            _afresh[k] = startsAfresh(_clip, _index.samples[from], _nls, _hevc) ? 1 : 0;
                        if (_afresh[k] == 0) from = k > 0 ? _syncs[k - 1] : 0;
                    }
                }
            }
            for (size_t j = std::max(from, fedUpTo); j <= i; ++j) feed[j] = true;
            fedUpTo = std::max(fedUpTo, i + 1);
        }
        return feed;
    }

    void markDamaged(uint64_t sample, const std::string& why) {
        if (sample >= _damaged.size() || _damaged[sample]) return;
        _damaged[sample] = true;
        ++_out.framesDamaged;
        if (!_out.firstDamaged || sample < *_out.firstDamaged)
            _out.firstDamaged = static_cast<uint32_t>(sample);
        if (_out.problem.empty()) _out.problem = why;
    }

    // The pictures the decoder gives, each counted once and only when it decoded without error.
    void drain() {
        for (;;) {
            const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
            const int rc = avcodec_receive_frame(_ctx.get(), _frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                _healthy = false;
                return;
            }
            const uint64_t sample = _frame->pts >= 0 ? uint64_t(_frame->pts) : _damaged.size();
            if ((_frame->flags & AV_FRAME_FLAG_CORRUPT) || _frame->decode_error_flags)
                markDamaged(sample, "frame " + std::to_string(sample + 1) + " decodes with errors");
            else if (ffmpegErrorsOnThisThread() != errorsBefore)
                markDamaged(sample, "the decoder reports errors in frame " + std::to_string(sample + 1));
            else if (sample < _damaged.size() && !_damaged[sample] && !_pictured[sample]) {
                _pictured[sample] = true;
                ++_out.framesDecoded;
            }
            av_frame_unref(_frame.get());
        }
    }

    // A run of frames ends with the decoder drained and made ready for the next run.
    void endRun() {
        if (!_inRun) return;
        _inRun = false;
        if (!_healthy) return;
        avcodec_send_packet(_ctx.get(), nullptr);
        drain();
        avcodec_flush_buffers(_ctx.get());
    }

    // A frame costs the picture its SPS codes: the size the sample entry declares bounds nothing.
    uint64_t picturePixels() const {
        const std::optional<mp4::SpsInfo> sps = _sets.current();
        return sps ? uint64_t{sps->coded.width} * sps->coded.height : uint64_t{_index.width} * _index.height;
    }

    // Whether the proof stops before frame i: cancelled, out of time, or (for a frame to feed) out
    // of the shared budget once its picture is charged.
    bool stopsBefore(size_t i, bool fed) {
        const bool stopAsked =
            _options.cancel.cancelled() || (_options.stopRequested && _options.stopRequested());
        const bool outOfTime = !stopAsked && Clock::now() > _deadline;
        bool spent = false;
        if (!stopAsked && !outOfTime && fed) {
            const uint64_t pixels = picturePixels();
            _out.pixels += pixels;
            spent = _options.shared && !_options.shared->charge(pixels, _options.budgetSlot);
        }
        if (!stopAsked && !outOfTime && !spent) return false;
        const std::string done = framesText(static_cast<uint32_t>(i), _out.samples);
        if (stopAsked)
            _stopReason = "decoding was cancelled after " + done;
        else if (outOfTime)
            _stopReason = kOutOfTime;
        else
            _stopReason = "the scan's budget of decoded pictures ran out after " + done;
        _out.stopped = true;
        _healthy = false;
        return true;
    }

    // The units' framing of a sample read into the buffer, and the bytes inside each unit that no
    // encoder leaves there; the walk holds the parameter sets as a decoder does, from every sample.
    bool readFraming(size_t i, size_t size) {
        for (size_t at = 0; at < size;) {
            if (size - at < size_t{_nls} + 1) {
                markDamaged(i, "the video units of frame " + std::to_string(i + 1) + " do not fill it");
                return false;
            }
            const uint64_t unit = lengthAt(_buffer.data() + at, _nls);
            at += _nls;
            if (unit == 0 || unit > size - at) {
                markDamaged(i, "the video units of frame " + std::to_string(i + 1) + " do not fill it");
                return false;
            }
            if (std::string why = foreignBytes(_buffer.data() + at, size_t(unit)); !why.empty()) {
                markDamaged(i, "a video unit of frame " + std::to_string(i + 1) + " " + why);
                return false;
            }
            if (_walker && !_walk[i]) _walker->addUnit(_buffer.data() + at, size_t(unit));
            at += size_t(unit);
        }
        return true;
    }

    // The walk of a framed sample's slices: proven, damaged, or left to the decoder.
    void walkFrame(size_t i, size_t size) {
        const SliceSyntax r = _walker->walkSample(_buffer.data(), size, _nls);
        if (r.result == SliceSyntax::Result::whole) {
            _walkedWhole[i] = true;
            if (!_mustDecode[i]) {
                _walked[i] = true;
                ++_out.framesWalked;
            }
        } else if (r.result == SliceSyntax::Result::damaged) {
            markDamaged(i, "the coded data of frame " + std::to_string(i + 1) + " " + r.problem);
        } else if (!_mustDecode[i]) {
            _retry[i] = true;
            _anyRetry = true;
        }
    }

    // One sample to the decoder, and the pictures it gives back.
    void feedFrame(size_t i, size_t size) {
        _inRun = true;
        _packet->data = _buffer.data();
        _packet->size = static_cast<int>(size);
        _packet->pts = _packet->dts = static_cast<int64_t>(i);
        _packet->flags = _keyframe[i] ? AV_PKT_FLAG_KEY : 0;
        const uint64_t errorsBefore = ffmpegErrorsOnThisThread();
        int rc = avcodec_send_packet(_ctx.get(), _packet.get());
        if (rc == AVERROR(EAGAIN)) {
            drain();
            rc = avcodec_send_packet(_ctx.get(), _packet.get());
        }
        if (rc < 0 && rc != AVERROR(EAGAIN))
            markDamaged(i, "frame " + std::to_string(i + 1) + " does not decode: " + avErrorText(rc));
        else if (ffmpegErrorsOnThisThread() != errorsBefore)
            markDamaged(i, "the decoder reports errors in frame " + std::to_string(i + 1));
        _packet->data = nullptr;
        _packet->size = 0;
        drain();
    }

    // The first pass reads every sample's framing, walks the frames to walk and feeds the frames to
    // feed; a later pass feeds only.
    void pass(const std::vector<bool>& feed, bool first) {
        for (size_t i = 0; i < _readUpTo && _healthy; ++i) {
            if (!first && !feed[i]) continue;
            if (stopsBefore(i, feed[i])) break;
            const mp4::SampleRange& s = _index.samples[i];
            _buffer.assign(size_t{s.size} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            if (s.size == 0 || !_clip.readExact(s.offset, _buffer.data(), s.size)) {
                _framingWhole = false;
                markDamaged(i, "frame " + std::to_string(i + 1) + " cannot be read");
                endRun();
                continue;
            }
            // Parameter sets inside the media count as the record's: no slice reaches the decoder
            // under a picture past the cap, and the budget holds what it allocates.
            if (feed[i]) {
                if (auto tooLarge = _sets.addSample(_buffer.data(), s.size, _lengthSize)) {
                    _out.problem = *tooLarge;
                    _healthy = false;
                    break;
                }
                _lease->growTo(_sets.heldPixels());
            }
            if (first) {
                const bool framed = readFraming(i, s.size);
                if (_walk[i] && framed) walkFrame(i, s.size);
            }
            if (!feed[i]) {
                endRun();
                continue;
            }
            feedFrame(i, s.size);
        }
        endRun();
    }

    // A frame at risk that gave no picture is not proven; one held back for reordering may be lost
    // to a later frame's error, so the first damage found stands.
    void summarise() {
        uint32_t missing = 0;
        std::optional<uint32_t> firstMissing;
        for (size_t i = 0; i < _n; ++i) {
            if (_atRisk[i] == Risk::none || _pictured[i] || _walked[i] || _damaged[i]) continue;
            ++missing;
            if (!firstMissing) firstMissing = static_cast<uint32_t>(i);
        }
        if (!_out.firstDamaged) _out.firstDamaged = firstMissing;
        for (size_t i = 0; i < _n; ++i)
            if (_holdsCluster[i] && !_walkedWhole[i] && !_damaged[i]) ++_out.framesNotWalked;
        if (missing > 0 && _out.problem.empty())
            _out.problem = missing == 1 ? std::string("1 frame gives no picture")
                                        : std::to_string(missing) + " frames give no picture";
        _out.framesDamaged += missing;
    }

    const mp4::ByteSource& _clip;
    const mp4::VideoIndex& _index;
    const FrameDecodeOptions& _options;
    const bool _hevc;
    const size_t _n;
    size_t _readUpTo = 0;  // frames read from the start: all, or the first ones alone
    FrameDecode _out;
    mp4::ParameterSets _sets;
    int _lengthSize = 4;
    uint8_t _nls = 4;
    std::string _key;
    Clock::time_point _deadline;
    // The plan.
    std::vector<bool> _holdsCluster;
    std::vector<Risk> _atRisk;
    std::unique_ptr<SliceSyntaxWalker> _walker;
    std::vector<bool> _walk, _mustDecode;
    std::vector<uint32_t> _syncs;
    std::vector<bool> _keyframe;
    std::vector<int> _afresh;
    // What each frame gave.
    std::vector<bool> _damaged, _pictured;
    std::vector<bool> _walked;       // proven by the walk of its slices
    std::vector<bool> _walkedWhole;  // its slices parsed to their end, whether or not decoded too
    std::vector<bool> _retry;        // walked frames the walk does not follow: they decode
    bool _anyRetry = false;
    bool _framingWhole = true;
    std::string _stopReason;
    // The decoder, after the lease that holds its pictures' pixels, so that it goes first.
    std::optional<DecodeBudget::Lease> _lease;
    CodecContextPtr _ctx;
    PacketPtr _packet;
    FramePtr _frame;
    std::vector<uint8_t> _buffer;
    bool _healthy = true;
    bool _inRun = false;
};

}  // namespace

FrameDecode decodeFrames(const mp4::ByteSource& clip, const mp4::VideoIndex& index,
                         const FrameDecodeOptions& options) {
    quietFfmpegLog();
    return FrameProof(clip, index, options).run();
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
