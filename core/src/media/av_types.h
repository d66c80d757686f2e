#pragma once
#include <cstdint>
#include <memory>

#include "mp4/picture_size.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace quintrel::media {

struct AvFrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvCodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwsContextDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using FramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;

inline FramePtr makeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

// Every video decoder refuses pictures past the cap, also those announced by parameter sets
// inside the media, which no check before opening it sees.
inline void capPictureSize(AVCodecContext* ctx) { ctx->max_pixels = int64_t(mp4::kMaxPicturePixels); }

// Damaged clips make the decoders talk a lot; the core reports per clip instead. The errors are
// still counted, per thread: a decoder with one thread reports its errors on the caller's.
void quietFfmpegLog();
uint64_t ffmpegErrorsOnThisThread();

}  // namespace quintrel::media
