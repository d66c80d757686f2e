/*
 * Reduces a JPEG to 432 floats (16 x 9 x 3) and measures how far two such vectors lie apart.
 * FFmpeg decodes the picture, swscale shrinks it to the grid, and luma and chroma are then
 * normalised differently. The values come in the order luma, first chroma plane, second chroma
 * plane, each row by row, and distance compares them position by position.
 */
#include "media/thumbnail_features.h"

#include <cmath>
#include <cstring>

#include "media/av_types.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace quintrel::media {

std::optional<std::vector<float>> ThumbnailFeatures::fromJpeg(const std::vector<uint8_t>& jpeg) {
    if (jpeg.size() < 4) return std::nullopt;
    quietFfmpegLog();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec) return std::nullopt;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->thread_count = 1;
    capPictureSize(ctx.get());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
    PacketPtr packet = makePacket();
    if (av_new_packet(packet.get(), int(jpeg.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, jpeg.data(), jpeg.size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return std::nullopt;
    // The null packet marks the end of input, so the decoder hands out its single frame without
    // waiting for more.
    avcodec_send_packet(ctx.get(), nullptr);
    FramePtr frame = makeFrame();
    if (avcodec_receive_frame(ctx.get(), frame.get()) < 0 || frame->width <= 0) return std::nullopt;

    // Area averaging lets each cell stand for its whole patch of the picture. The 4:4:4 format
    // gives chroma the same 16x9 grid as luma.
    SwsContextPtr sws(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), kColumns,
                                     kRows, AV_PIX_FMT_YUVJ444P, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws) return std::nullopt;
    // Padded planes: swscale may write a little past the width it is given.
    constexpr int kStride = 64;
    // Two spare rows per plane: 64 x 11 = 704 bytes each, 2112 in all.
    std::vector<uint8_t> planes(size_t(3) * kStride * (kRows + 2), 0);
    uint8_t* dst[4] = {planes.data(), planes.data() + kStride * (kRows + 2),
                       planes.data() + 2 * kStride * (kRows + 2), nullptr};
    int strides[4] = {kStride, kStride, kStride, 0};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, strides);

    std::vector<float> out(kSize);
    double mean = 0, sq = 0;
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) mean += dst[0][y * kStride + x];
    mean /= kColumns * kRows;
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) sq += std::pow(dst[0][y * kStride + x] - mean, 2);
    // The added 8 prevents a division by zero and keeps faint noise in a nearly flat picture
    // small. With mean 100 and deviation 12 the spread is 20, so luma 140 becomes 2.0.
    const double spread = std::sqrt(sq / (kColumns * kRows)) + 8.0;
    size_t i = 0;
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) out[i++] = float((dst[0][y * kStride + x] - mean) / spread);
    // Chroma is measured from its neutral value 128, not from the picture's mean, so an overall
    // tint stays in the features: 176 becomes 1.0.
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kColumns; ++x) out[i++] = float((dst[p][y * kStride + x] - 128.0) / 48.0);
    return out;
}

float ThumbnailFeatures::distance(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different lengths are infinitely far apart, so they fall outside any finite
    // threshold.
    if (a.size() != b.size()) return INFINITY;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    // Root mean square, so the result does not grow with the vector length: differences of 3 and 4
    // give the root of 12.5, about 3.5.
    return float(std::sqrt(sum / double(a.size())));
}

}  // namespace quintrel::media
