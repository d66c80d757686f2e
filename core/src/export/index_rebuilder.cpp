#include "export/index_rebuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "media/picture_decoder.h"
#include "source/file_block_source.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quintrel::exporting {
namespace {

using media::CodecContextPtr;
using media::FramePtr;
using media::PacketPtr;

struct FdWriter {
    int fd = -1;
    int64_t position = 0;
    int64_t size = 0;
    int error = 0;
};

int writePacket(void* opaque, uint8_t* data, int length) {
    auto* w = static_cast<FdWriter*>(opaque);
    int done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(w->fd, data + done, size_t(length - done), off_t(w->position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            w->error = errno;
            return AVERROR(errno);
        }
        done += int(n);
    }
    w->position += done;
    w->size = std::max(w->size, w->position);
    return done;
}

int64_t seekWriter(void* opaque, int64_t offset, int whence) {
    auto* w = static_cast<FdWriter*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return w->size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += w->position;
            break;
        case SEEK_END:
            offset += w->size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    w->position = offset;
    return offset;
}

struct OutputDeleter {
    void operator()(AVFormatContext* oc) const {
        if (!oc) return;
        if (oc->pb) {
            av_freep(&oc->pb->buffer);
            avio_context_free(&oc->pb);
        }
        avformat_free_context(oc);
    }
};

struct DecodePass {
    std::vector<int64_t> outputOrder;  // unit indices in the order pictures came out
    AVRational framerate{0, 1};
    int width = 0;
    int height = 0;
};

DecodePass decodeAll(const mp4::ByteSource& clip, const std::vector<media::AccessUnit>& units,
                     const media::DecoderConfig& config, const media::CancelFlag& cancel) {
    const AVCodec* codec =
        avcodec_find_decoder(config.codec == media::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no decoder for the clip's codec");
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    const auto extradata = config.annexB();
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = int(extradata.size());
    ctx->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    ctx->skip_loop_filter = AVDISCARD_ALL;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("the decoder refused the parameter sets");
    DecodePass pass;
    FramePtr frame = media::makeFrame();
    PacketPtr packet = media::makePacket();
    std::vector<uint8_t> bytes;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            if (frame->pts != AV_NOPTS_VALUE && !(frame->decode_error_flags) &&
                !(frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                pass.outputOrder.push_back(frame->pts);
            }
            pass.width = frame->width;
            pass.height = frame->height;
            av_frame_unref(frame.get());
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        if ((i & 31) == 0 && cancel.cancelled()) throw std::runtime_error("operation cancelled");
        if (!media::MediaWalker::readAnnexB(clip, units[i], bytes)) break;
        if (av_new_packet(packet.get(), int(bytes.size())) < 0) throw std::runtime_error("out of memory");
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->pts = packet->dts = int64_t(i);
        if (units[i].keyframe) packet->flags |= AV_PKT_FLAG_KEY;
        avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    pass.framerate = ctx->framerate;
    if (!pass.width) {
        pass.width = ctx->width;
        pass.height = ctx->height;
    }
    return pass;
}

}  // namespace

RebuildReport IndexRebuilder::rebuild(const mp4::ByteSource& clip, const media::MediaWalk& walk,
                                      const media::DecoderConfig& config, int fd, media::CancelFlag cancel) {
    media::quietFfmpegLog();
    const size_t first = walk.firstKeyframe();
    if (first >= walk.units.size()) throw std::runtime_error("no keyframe in the media data");
    const std::vector<media::AccessUnit> units(walk.units.begin() + long(first), walk.units.end());

    const DecodePass pass = decodeAll(clip, units, config, cancel);
    // The longest run from the start in which every picture came out of the decoder.
    std::vector<bool> seen(units.size(), false);
    for (int64_t idx : pass.outputOrder)
        if (idx >= 0 && size_t(idx) < seen.size()) seen[size_t(idx)] = true;
    size_t count = 0;
    while (count < seen.size() && seen[count]) ++count;
    if (count == 0) throw std::runtime_error("no picture of the media data decodes");
    std::vector<int64_t> rank(count, 0);
    int64_t position = 0;
    for (int64_t idx : pass.outputOrder)
        if (idx >= 0 && size_t(idx) < count) rank[size_t(idx)] = position++;
    int64_t shift = 0;
    for (size_t i = 0; i < count; ++i) shift = std::max(shift, int64_t(i) - rank[i]);

    RebuildReport report;
    report.frames = uint32_t(count);
    report.droppedTail = uint32_t(units.size() - count);
    AVRational timeBase{1, 90000};
    int64_t duration = 3000;
    const bool ownRate = pass.framerate.num > 0 && pass.framerate.den > 0;
    if (config.fromMediaItself && ownRate) {
        duration = av_rescale_q(1, av_inv_q(pass.framerate), timeBase);
        report.timingEstimated = false;
    } else if (config.frameDuration > 0 && config.timeBaseDen > 0) {
        timeBase = AVRational{config.timeBaseNum, config.timeBaseDen};
        duration = config.frameDuration;
    } else if (ownRate) {
        duration = av_rescale_q(1, av_inv_q(pass.framerate), timeBase);
    }
    if (duration <= 0) duration = 3000;

    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw) {
        throw std::runtime_error("the MP4 writer is not available");
    }
    std::unique_ptr<AVFormatContext, OutputDeleter> oc(raw);
    FdWriter writer{fd, 0, 0, 0};
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(1 << 20));
    oc->pb = avio_alloc_context(ioBuffer, 1 << 20, 1, &writer, nullptr, &writePacket, &seekWriter);
    if (!oc->pb) throw std::runtime_error("out of memory");
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    st->time_base = timeBase;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = config.codec == media::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    par->codec_tag = config.codec == media::VideoCodec::hevc ? MKTAG('h', 'v', 'c', '1') : 0;
    par->width = pass.width > 0 ? pass.width : config.width;
    par->height = pass.height > 0 ? pass.height : config.height;
    const auto extradata = config.annexB();
    par->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = int(extradata.size());
    st->avg_frame_rate = av_inv_q(av_mul_q(AVRational{int(duration), 1}, timeBase));
    if (avformat_write_header(oc.get(), nullptr) < 0)
        throw std::runtime_error("the MP4 writer refused the stream");

    PacketPtr packet = media::makePacket();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        if ((i & 31) == 0 && cancel.cancelled()) throw std::runtime_error("operation cancelled");
        if (!media::MediaWalker::readAnnexB(clip, units[i], bytes))
            throw std::runtime_error("IO error: the media data changed while it was read");
        if (av_new_packet(packet.get(), int(bytes.size())) < 0) throw std::runtime_error("out of memory");
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->stream_index = 0;
        // Presentation starts at 0; decoding runs ahead by the reorder depth, as encoders write it.
        packet->dts = (int64_t(i) - shift) * duration;
        packet->pts = rank[i] * duration;
        packet->duration = duration;
        if (units[i].keyframe) packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), timeBase, st->time_base);
        const int rc = av_write_frame(oc.get(), packet.get());
        av_packet_unref(packet.get());
        if (rc < 0) {
            if (writer.error == ENOSPC || writer.error == EDQUOT)
                throw std::runtime_error("IO error: no space left on the destination");
            throw std::runtime_error("IO error: writing the rebuilt clip failed: " + media::avErrorText(rc));
        }
    }
    if (av_write_trailer(oc.get()) < 0 || writer.error) {
        throw std::runtime_error(std::string("IO error: writing the rebuilt clip failed: ") +
                                 std::strerror(writer.error ? writer.error : EIO));
    }
    avio_flush(oc->pb);
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        throw std::runtime_error(std::string("IO error: ") + std::strerror(errno));
    }

    // The rebuilt clip must open through its new index and show its first picture.
    const int readFd = ::dup(fd);
    if (readFd < 0) throw std::runtime_error("IO error: cannot read back the rebuilt clip");
    auto rebuilt = source::FileBlockSource::adopt(readFd, "rebuilt clip");
    {
        media::AvClipInput input(*rebuilt);
        std::string error;
        if (!input.open(error)) throw std::runtime_error("the rebuilt clip does not open: " + error);
        if (input.videoStream()->nb_frames != int64_t(count))
            throw std::runtime_error("the rebuilt clip lost pictures");
        media::PictureDecoder::Options options;
        options.maxKeyframes = 1;
        auto picture = media::PictureDecoder::fromIndexedClip(*rebuilt, options, error);
        if (!picture || !picture->complete())
            throw std::runtime_error("the rebuilt clip's first picture does not decode");
    }
    struct stat written {};
    if (::fstat(fd, &written) == 0) report.bytes = uint64_t(written.st_size);
    return report;
}

}  // namespace quintrel::exporting
