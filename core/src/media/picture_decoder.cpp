#include "media/picture_decoder.h"

#include <algorithm>
#include <cstring>

#include "media/av_clip_input.h"
#include "media/decode_budget.h"
#include "mp4/picture_size.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace quintrel::media {
namespace {

constexpr uint8_t kMarkY = 0x01;
constexpr uint8_t kMarkU = 0xFE;
constexpr uint8_t kMarkV = 0x01;

// A decoder of one keyframe holds its picture and the concealed copy's.
constexpr uint64_t kKeyframePictures = 2;

struct DecoderSetup {
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::vector<uint8_t> extradata;
    int lengthSize = 0;  // of the NAL lengths in the packets; 0 for start codes
    std::optional<mp4::ParameterSets> sets;

    // Reads the parameter sets of the extradata; a reason when a picture they announce is past the cap.
    std::optional<std::string> admit() {
        const bool hevc = codec == AV_CODEC_ID_HEVC;
        sets.emplace(hevc);
        sets->addAll(mp4::parameterSetsOfRecord(hevc, extradata.data(), extradata.size()));
        return sets->candidateTooLarge();
    }

    // The pixels a decode of this packet holds, from the SPS its slices activate, also one that
    // comes inside the packet; a reason when that picture is past the cap.
    std::optional<std::string> pixelsOf(const uint8_t* data, size_t size, uint64_t& pixels) const {
        mp4::ParameterSets seen = *sets;
        if (auto tooLarge = seen.addSample(data, size, lengthSize)) return tooLarge;
        const auto sps = seen.current();
        const uint64_t picture =
            sps ? uint64_t{sps->coded.width} * sps->coded.height : mp4::kMaxPicturePixels;
        pixels = picture * kKeyframePictures;
        return std::nullopt;
    }
};

int markedGetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    const int rc = avcodec_default_get_buffer2(ctx, frame, flags);
    if (rc < 0) return rc;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (!desc) return rc;
    const uint8_t marks[3] = {kMarkY, kMarkU, kMarkV};
    for (int plane = 0; plane < 3 && frame->data[plane]; ++plane) {
        const int rows = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        const int stride = std::abs(frame->linesize[plane]);
        for (int y = 0; y < rows; ++y)
            std::memset(frame->data[plane] + ptrdiff_t(y) * frame->linesize[plane], marks[plane],
                        size_t(stride));
    }
    return rc;
}

void mapMissing(DecodedPicture& picture) {
    const AVFrame* f = picture.frame.get();
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    const int bytesPerSample = desc && desc->comp[0].depth > 8 ? 2 : 1;
    const bool planarChroma = desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
                              (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && bytesPerSample == 1;
    const int B = DecodedPicture::kBlock;
    picture.blocksWide = (f->width + B - 1) / B;
    picture.blocksHigh = (f->height + B - 1) / B;
    picture.missing.assign(size_t(picture.blocksWide) * picture.blocksHigh, false);
    size_t missing = 0;
    for (int by = 0; by < picture.blocksHigh; ++by) {
        for (int bx = 0; bx < picture.blocksWide; ++bx) {
            const int x0 = bx * B, y0 = by * B;
            const int x1 = std::min(f->width, x0 + B), y1 = std::min(f->height, y0 + B);
            bool marked = true;
            for (int y = y0; y < y1 && marked; ++y) {
                const uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
                for (int x = x0 * bytesPerSample; x < x1 * bytesPerSample; ++x) {
                    if (row[x] != kMarkY) {
                        marked = false;
                        break;
                    }
                }
            }
            if (marked && planarChroma) {
                const int cx0 = x0 >> desc->log2_chroma_w,
                          cx1 = (x1 + (1 << desc->log2_chroma_w) - 1) >> desc->log2_chroma_w;
                const int cy0 = y0 >> desc->log2_chroma_h,
                          cy1 = (y1 + (1 << desc->log2_chroma_h) - 1) >> desc->log2_chroma_h;
                for (int y = cy0; y < cy1 && marked; ++y) {
                    const uint8_t* u = f->data[1] + ptrdiff_t(y) * f->linesize[1];
                    const uint8_t* v = f->data[2] + ptrdiff_t(y) * f->linesize[2];
                    for (int x = cx0; x < cx1; ++x) {
                        if (u[x] != kMarkU || v[x] != kMarkV) {
                            marked = false;
                            break;
                        }
                    }
                }
            }
            if (marked) {
                picture.missing[size_t(by) * picture.blocksWide + bx] = true;
                ++missing;
            }
        }
    }
    picture.missingFraction =
        picture.missing.empty() ? 1.0 : double(missing) / double(picture.missing.size());
}

// Decodes one packet holding one keyframe; marked selects the marker buffers without concealment.
// The lease grows to hold the decode beside the `held` pixels of pictures still kept; it is never
// given back while a picture it paid for lives.
FramePtr decodePacket(const DecoderSetup& setup, const uint8_t* data, size_t size, bool marked,
                      DecodeBudget::Lease& lease, uint64_t held, std::string* refused = nullptr) {
    uint64_t pixels = 0;
    if (auto tooLarge = setup.pixelsOf(data, size, pixels)) {
        if (refused) *refused = *tooLarge;
        return nullptr;
    }
    lease.growTo(held + pixels);
    const AVCodec* codec = avcodec_find_decoder(setup.codec);
    if (!codec) return nullptr;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    if (!setup.extradata.empty()) {
        ctx->extradata =
            static_cast<uint8_t*>(av_mallocz(setup.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return nullptr;
        std::memcpy(ctx->extradata, setup.extradata.data(), setup.extradata.size());
        ctx->extradata_size = int(setup.extradata.size());
    }
    ctx->thread_count = 1;
    capPictureSize(ctx.get());
    ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    if (marked) {
        ctx->error_concealment = 0;
        ctx->get_buffer2 = &markedGetBuffer;
    } else {
        ctx->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    PacketPtr packet = makePacket();
    if (av_new_packet(packet.get(), int(size)) < 0) return nullptr;
    std::memcpy(packet->data, data, size);
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->pts = packet->dts = 0;
    avcodec_send_packet(ctx.get(), packet.get());
    avcodec_send_packet(ctx.get(), nullptr);
    FramePtr frame = makeFrame();
    for (;;) {
        const int rc = avcodec_receive_frame(ctx.get(), frame.get());
        if (rc == 0 && frame->width > 0 && frame->height > 0) return frame;
        if (rc < 0) return nullptr;
    }
}

// Real blocks stay as the data made them; only the missing ones take the concealed guess, since
// concealment also distrusts good blocks near an error.
void fillMissing(DecodedPicture& picture, const AVFrame& concealed) {
    AVFrame* f = picture.frame.get();
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        desc->comp[0].depth > 8 || desc->nb_components < 3) {
        return;
    }
    if (av_frame_make_writable(f) < 0) return;
    const int B = DecodedPicture::kBlock;
    for (int by = 0; by < picture.blocksHigh; ++by) {
        for (int bx = 0; bx < picture.blocksWide; ++bx) {
            if (!picture.missing[size_t(by) * picture.blocksWide + bx]) continue;
            for (int plane = 0; plane < 3; ++plane) {
                const int sw = plane ? desc->log2_chroma_w : 0, sh = plane ? desc->log2_chroma_h : 0;
                const int pw = AV_CEIL_RSHIFT(f->width, sw), ph = AV_CEIL_RSHIFT(f->height, sh);
                const int x0 = (bx * B) >> sw, x1 = std::min(pw, ((bx + 1) * B) >> sw);
                const int y0 = (by * B) >> sh, y1 = std::min(ph, ((by + 1) * B) >> sh);
                for (int y = y0; y < y1; ++y) {
                    std::memcpy(f->data[plane] + ptrdiff_t(y) * f->linesize[plane] + x0,
                                concealed.data[plane] + ptrdiff_t(y) * concealed.linesize[plane] + x0,
                                size_t(x1 - x0));
                }
            }
        }
    }
}

// The best picture so far stays held while the next is decoded: one lease covers both.
std::optional<DecodedPicture> decodeKeyframe(const DecoderSetup& setup, const uint8_t* data, size_t size,
                                             bool conceal, int64_t ptsMicros, std::string& refused,
                                             const std::shared_ptr<DecodeBudget::Lease>& lease,
                                             const std::optional<DecodedPicture>& best) {
    const uint64_t held = best ? lease->pixels() : 0;
    FramePtr marked = decodePacket(setup, data, size, true, *lease, held, &refused);
    if (!marked) return std::nullopt;
    DecodedPicture picture;
    picture.frame = std::move(marked);
    picture.ptsMicros = ptsMicros;
    mapMissing(picture);
    if (picture.missingFraction >= 1.0) return std::nullopt;
    if (!picture.complete() && conceal) {
        if (FramePtr shown = decodePacket(setup, data, size, false, *lease, lease->pixels());
            shown && shown->width == picture.frame->width && shown->height == picture.frame->height &&
            shown->format == picture.frame->format) {
            fillMissing(picture, *shown);
        }
    }
    picture.lease = lease;
    return picture;
}

// Keeps the better of two candidates: fewer missing blocks wins, the earlier on a tie.
void keepBest(std::optional<DecodedPicture>& best, std::optional<DecodedPicture> candidate) {
    if (!candidate) return;
    if (!best || candidate->missingFraction < best->missingFraction) best = std::move(candidate);
}

}  // namespace

std::optional<DecodedPicture> PictureDecoder::fromIndexedClip(const mp4::ByteSource& clip,
                                                              const Options& options, std::string& error,
                                                              CancelFlag cancel) {
    quietFfmpegLog();
    AvClipInput input(clip, cancel);
    if (!input.open(error)) return std::nullopt;
    const AVStream* st = input.videoStream();
    DecoderSetup setup;
    setup.codec = st->codecpar->codec_id;
    if (setup.codec != AV_CODEC_ID_H264 && setup.codec != AV_CODEC_ID_HEVC) {
        error = "video is neither H.264 nor H.265";
        return std::nullopt;
    }
    if (st->codecpar->extradata_size > 0) {
        setup.extradata.assign(st->codecpar->extradata,
                               st->codecpar->extradata + st->codecpar->extradata_size);
    }
    setup.lengthSize = mp4::recordNalLengthSize(setup.codec == AV_CODEC_ID_HEVC, setup.extradata.data(),
                                                setup.extradata.size());
    if (auto tooLarge = setup.admit()) {
        error = *tooLarge;
        return std::nullopt;
    }
    std::optional<DecodedPicture> best;
    auto lease = std::make_shared<DecodeBudget::Lease>(DecodeBudget::instance(), 0);
    std::string refused;
    PacketPtr packet = makePacket();
    int tried = 0;
    int packets = 0;
    while (tried < options.maxKeyframes) {
        if (cancel.cancelled()) {
            error = "cancelled";
            return std::nullopt;
        }
        const int rc = av_read_frame(input.format(), packet.get());
        if (rc < 0) break;
        // A clip whose key flags are all missing still gets its first pictures tried.
        const bool candidate = packet->stream_index == input.videoStreamIndex() &&
                               ((packet->flags & AV_PKT_FLAG_KEY) || (packets < 1 && packet->size > 0));
        if (packet->stream_index == input.videoStreamIndex()) ++packets;
        if (candidate && packet->size > 0) {
            ++tried;
            const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const int64_t micros =
                pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, st->time_base, AVRational{1, 1000000});
            keepBest(best, decodeKeyframe(setup, packet->data, size_t(packet->size),
                                          options.concealForDisplay, micros, refused, lease, best));
            if (best && best->complete() && options.stopAtComplete) break;
        }
        av_packet_unref(packet.get());
    }
    av_packet_unref(packet.get());
    if (!best && !refused.empty())
        error = refused;
    else if (!best)
        error = tried == 0 ? "no keyframe in the clip's index" : "no keyframe of the clip decodes";
    return best;
}

std::optional<DecodedPicture> PictureDecoder::fromWalk(const mp4::ByteSource& clip, const MediaWalk& walk,
                                                       const DecoderConfig& config, const Options& options,
                                                       std::string& error, CancelFlag cancel) {
    quietFfmpegLog();
    DecoderSetup setup;
    setup.codec = config.codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    setup.extradata = config.annexB();
    if (auto tooLarge = setup.admit()) {
        error = *tooLarge;
        return std::nullopt;
    }
    std::optional<DecodedPicture> best;
    auto lease = std::make_shared<DecodeBudget::Lease>(DecodeBudget::instance(), 0);
    std::string refused;
    int tried = 0;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < walk.units.size() && tried < options.maxKeyframes; ++i) {
        const AccessUnit& unit = walk.units[i];
        if (!unit.keyframe) continue;
        if (cancel.cancelled()) {
            error = "cancelled";
            return std::nullopt;
        }
        if (!MediaWalker::readAnnexB(clip, unit, bytes)) continue;
        ++tried;
        int64_t micros = 0;
        if (config.frameDuration > 0 && config.timeBaseDen > 0) {
            micros = av_rescale_q(int64_t(i) * config.frameDuration,
                                  AVRational{config.timeBaseNum, config.timeBaseDen}, AVRational{1, 1000000});
        }
        keepBest(best, decodeKeyframe(setup, bytes.data(), bytes.size(), options.concealForDisplay, micros,
                                      refused, lease, best));
        if (best && best->complete() && options.stopAtComplete) break;
    }
    if (!best && !refused.empty())
        error = refused;
    else if (!best)
        error =
            tried == 0 ? "no keyframe in the media data" : "no keyframe decodes with these parameter sets";
    return best;
}

}  // namespace quintrel::media
