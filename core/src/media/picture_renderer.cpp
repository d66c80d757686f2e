#include "media/picture_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace quintrel::media {

PictureRenderer::Rect PictureRenderer::fit(int width, int height, double sampleAspect, int boxWidth,
                                           int boxHeight) {
    Rect r;
    if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return r;
    if (!(sampleAspect > 0) || !std::isfinite(sampleAspect)) sampleAspect = 1.0;
    const double displayWidth = width * sampleAspect;
    const double scale = std::min(boxWidth / displayWidth, double(boxHeight) / height);
    // Even sizes and offsets keep the 4:2:0 chroma planes aligned with the luma.
    r.width = std::max(2, std::min(boxWidth, int(std::lround(displayWidth * scale / 2.0)) * 2));
    r.height = std::max(2, std::min(boxHeight, int(std::lround(height * scale / 2.0)) * 2));
    r.x = ((boxWidth - r.width) / 2) & ~1;
    r.y = ((boxHeight - r.height) / 2) & ~1;
    return r;
}

FramePtr PictureRenderer::letterbox(const AVFrame& src, const Rect& rect, int boxWidth, int boxHeight,
                                    std::string& error) {
    FramePtr out = makeFrame();
    out->format = AV_PIX_FMT_YUVJ420P;
    out->width = boxWidth;
    out->height = boxHeight;
    if (av_frame_get_buffer(out.get(), 0) < 0) {
        error = "out of memory";
        return nullptr;
    }
    for (int y = 0; y < boxHeight; ++y)
        std::memset(out->data[0] + ptrdiff_t(y) * out->linesize[0], 0, size_t(boxWidth));
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < boxHeight / 2; ++y)
            std::memset(out->data[p] + ptrdiff_t(y) * out->linesize[p], 128, size_t(boxWidth / 2));

    // Scaled into a frame of its own first: swscale may write past the width it is given, which
    // would smear into the bars if it wrote into the box directly.
    FramePtr scaled = makeFrame();
    scaled->format = AV_PIX_FMT_YUVJ420P;
    scaled->width = rect.width;
    scaled->height = rect.height;
    if (av_frame_get_buffer(scaled.get(), 0) < 0) {
        error = "out of memory";
        return nullptr;
    }
    SwsContextPtr sws(sws_getContext(
        src.width, src.height, AVPixelFormat(src.format), rect.width, rect.height, AV_PIX_FMT_YUVJ420P,
        SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!sws) {
        error = "cannot scale this picture format";
        return nullptr;
    }
    sws_scale(sws.get(), src.data, src.linesize, 0, src.height, scaled->data, scaled->linesize);
    for (int y = 0; y < rect.height; ++y) {
        std::memcpy(out->data[0] + ptrdiff_t(rect.y + y) * out->linesize[0] + rect.x,
                    scaled->data[0] + ptrdiff_t(y) * scaled->linesize[0], size_t(rect.width));
    }
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < rect.height / 2; ++y) {
            std::memcpy(out->data[p] + ptrdiff_t(rect.y / 2 + y) * out->linesize[p] + rect.x / 2,
                        scaled->data[p] + ptrdiff_t(y) * scaled->linesize[p], size_t(rect.width / 2));
        }
    }
    return out;
}

void PictureRenderer::hatchMissing(const DecodedPicture& picture, const Rect& rect, AVFrame& box) {
    const AVFrame* src = picture.frame.get();
    if (!src || picture.blocksWide <= 0 || rect.width <= 0 || rect.height <= 0) return;
    const int B = DecodedPicture::kBlock;
    for (int y = 0; y < rect.height; ++y) {
        const int sy = int(int64_t(y) * src->height / rect.height);
        for (int x = 0; x < rect.width; ++x) {
            const int sx = int(int64_t(x) * src->width / rect.width);
            const size_t block = size_t(sy / B) * size_t(picture.blocksWide) + size_t(sx / B);
            if (block >= picture.missing.size() || !picture.missing[block]) continue;
            const int ox = rect.x + x, oy = rect.y + y;
            uint8_t& luma = box.data[0][ptrdiff_t(oy) * box.linesize[0] + ox];
            // Diagonal stripes over whatever concealment put there.
            luma = ((ox + oy) / 6) % 2 ? uint8_t(luma / 3) : uint8_t(160 + luma / 4);
            if ((ox % 2) == 0 && (oy % 2) == 0) {
                box.data[1][ptrdiff_t(oy / 2) * box.linesize[1] + ox / 2] = 128;
                box.data[2][ptrdiff_t(oy / 2) * box.linesize[2] + ox / 2] = 128;
            }
        }
    }
}

std::optional<std::vector<uint8_t>> PictureRenderer::encodeJpeg(AVFrame& frame, int quality,
                                                                std::string& error) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        error = "no JPEG encoder";
        return std::nullopt;
    }
    CodecContextPtr enc(avcodec_alloc_context3(codec));
    enc->width = frame.width;
    enc->height = frame.height;
    enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc->time_base = AVRational{1, 25};
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * std::clamp(quality, 2, 31);
    enc->thread_count = 1;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) {
        error = "cannot open the JPEG encoder";
        return std::nullopt;
    }
    frame.quality = enc->global_quality;
    frame.pict_type = AV_PICTURE_TYPE_I;
    frame.pts = 0;
    if (avcodec_send_frame(enc.get(), &frame) < 0) {
        error = "JPEG encoding failed";
        return std::nullopt;
    }
    avcodec_send_frame(enc.get(), nullptr);
    PacketPtr packet = makePacket();
    if (avcodec_receive_packet(enc.get(), packet.get()) < 0 || packet->size <= 0) {
        error = "JPEG encoding failed";
        return std::nullopt;
    }
    return std::vector<uint8_t>(packet->data, packet->data + packet->size);
}

std::optional<std::vector<uint8_t>> PictureRenderer::renderJpeg(const DecodedPicture& picture,
                                                                const Options& options, std::string& error) {
    const AVFrame* src = picture.frame.get();
    if (!src || src->width <= 0 || src->height <= 0) {
        error = "no picture";
        return std::nullopt;
    }
    const int W = options.width & ~1, H = options.height & ~1;
    if (W <= 0 || H <= 0) {
        error = "invalid thumbnail size";
        return std::nullopt;
    }
    const double sar = src->sample_aspect_ratio.num > 0 && src->sample_aspect_ratio.den > 0
                           ? av_q2d(src->sample_aspect_ratio)
                           : 1.0;
    const Rect rect = fit(src->width, src->height, sar, W, H);
    FramePtr box = letterbox(*src, rect, W, H, error);
    if (!box) return std::nullopt;
    if (options.hatchMissing && !picture.complete()) hatchMissing(picture, rect, *box);
    return encodeJpeg(*box, options.jpegQuality, error);
}

}  // namespace quintrel::media
