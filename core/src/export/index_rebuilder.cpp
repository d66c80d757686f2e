/*
 * Turns media data without a usable index into a new MP4 in two passes over the same units. The
 * first pass decodes each unit to learn the picture order, size and frame rate; the second copies
 * the coded bytes of the leading run that decoded into a libavformat muxer. The muxer writes
 * through callbacks onto the caller's descriptor. The result is then synced, reopened and
 * test-decoded before the report is filled in.
 */
#include "export/index_rebuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "media/decode_budget.h"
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

// State behind the muxer's I/O callbacks. The position is kept here because pwrite leaves the
// descriptor's own offset alone, and error keeps the errno of a failed write for writeFailure.
struct FdWriter {
    int fd = -1;
    int64_t position = 0;
    int64_t size = 0;
    int error = 0;
};

// Repeats until the whole buffer is written, as pwrite may write less than asked or be interrupted
// by a signal. position moves only once everything is out.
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
    // The muxer goes back to patch sizes it could not know earlier, so the end of the file is the
    // furthest position reached, not the last one.
    w->size = std::max(w->size, w->position);
    return done;
}

int64_t seekWriter(void* opaque, int64_t offset, int whence) {
    auto* w = static_cast<FdWriter*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        // A question about the size, not a move: position stays as it is.
        case AVSEEK_SIZE:
            return w->size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += w->position;
            break;
        case SEEK_END:
            // With size 1000, an offset of -8 gives position 992.
            offset += w->size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    w->position = offset;
    return offset;
}

// Frees a muxer with custom I/O, where avformat_free_context leaves pb to its owner. The buffer is
// freed through pb because libavformat may have replaced the one first handed over, and before the
// context, which does not free it.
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

// Feeds the units to the decoder one by one and records which come out intact, and in what order.
// The pictures themselves are not kept.
DecodePass decodeAll(const mp4::ByteSource& clip, const std::vector<media::AccessUnit>& units,
                     const media::DecoderConfig& config, const media::CancelFlag& cancel) {
    const AVCodec* codec =
        avcodec_find_decoder(config.codec == media::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no decoder for the clip's codec");
    mp4::ParameterSets sets(config.codec == media::VideoCodec::hevc);
    sets.addAll(config.parameterSets);
    if (auto tooLarge = sets.candidateTooLarge()) throw std::runtime_error(*tooLarge);
    // Reserves decoding memory by picture size before the decoder exists; the lease is held until
    // this function returns.
    media::DecodeBudget::Lease lease(media::DecodeBudget::instance(), sets.heldPixels());
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    const auto extradata = config.annexB();
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = int(extradata.size());
    // On the caller's thread only: the export runs as a job of the core's pool, which bounds threads.
    ctx->thread_count = 1;
    // Leaving out the loop filter saves time and alters only pixel values, which nobody looks at
    // here; order and size stay the same.
    ctx->skip_loop_filter = AVDISCARD_ALL;
    media::capPictureSize(ctx.get());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("the decoder refused the parameter sets");
    DecodePass pass;
    FramePtr frame = media::makeFrame();
    PacketPtr packet = media::makePacket();
    std::vector<uint8_t> bytes;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            // pts carries the unit's index, set below, so it tells which unit a picture came from.
            // Damaged pictures are left out, which makes their unit a gap that ends the run in
            // presentationOrder.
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
        // An unreadable unit ends the pass without an error; the pictures decoded up to here can
        // still be rebuilt.
        if (!media::MediaWalker::readAnnexB(clip, units[i], bytes)) break;
        // Parameter sets inside the media may announce a larger picture than the configuration
        // did, so they are checked, and the lease grown, before the decoder sees the unit.
        if (auto tooLarge = sets.addSample(bytes.data(), bytes.size(), 0))
            throw std::runtime_error(*tooLarge);
        lease.growTo(sets.heldPixels());
        if (av_new_packet(packet.get(), int(bytes.size())) < 0) throw std::runtime_error("out of memory");
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->pts = packet->dts = int64_t(i);
        if (units[i].keyframe) packet->flags |= AV_PKT_FLAG_KEY;
        // The result is not needed: a refused unit yields no picture and so is missing from
        // outputOrder. Draining after each packet keeps the decoder ready for the next.
        avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    // An empty packet marks the end of the stream and releases the pictures still held back for
    // reordering.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    pass.framerate = ctx->framerate;
    if (!pass.width) {
        pass.width = ctx->width;
        pass.height = ctx->height;
    }
    return pass;
}

// The muxer's I/O context keeps the address of writer, so this struct must stay in place from
// openWriter until oc is reset. stream belongs to oc.
struct Mp4Writer {
    std::unique_ptr<AVFormatContext, OutputDeleter> oc;
    FdWriter writer;
    AVStream* stream = nullptr;
};

// Opens an MP4 muxer writing into fd with one video stream of the clip's coded pictures.
void openWriter(Mp4Writer& out, int fd, const media::DecoderConfig& config, const DecodePass& pass,
                const IndexRebuilder::FrameTiming& timing) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
        throw std::runtime_error("the MP4 writer is not available");
    out.oc.reset(raw);
    out.writer = FdWriter{fd, 0, 0, 0};
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(1 << 20));
    if (!ioBuffer) throw std::runtime_error("out of memory");
    out.oc->pb = avio_alloc_context(ioBuffer, 1 << 20, 1, &out.writer, nullptr, &writePacket, &seekWriter);
    // Until pb exists the buffer has no owner and must be freed by hand; afterwards OutputDeleter
    // takes care of it.
    if (!out.oc->pb) {
        av_free(ioBuffer);
        throw std::runtime_error("out of memory");
    }
    out.oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVRational timeBase{timing.timeBaseNum, timing.timeBaseDen};
    AVStream* st = avformat_new_stream(out.oc.get(), nullptr);
    if (!st) throw std::runtime_error("out of memory");
    st->time_base = timeBase;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = config.codec == media::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    // Without this tag FFmpeg marks HEVC in MP4 as hev1, which some players refuse. For H.264, 0
    // leaves the choice to the muxer.
    par->codec_tag = config.codec == media::VideoCodec::hevc ? MKTAG('h', 'v', 'c', '1') : 0;
    // The decoded size wins over the configured one, which only fills in when the decoder reported
    // none.
    par->width = pass.width > 0 ? pass.width : config.width;
    par->height = pass.height > 0 ? pass.height : config.height;
    const auto extradata = config.annexB();
    // FFmpeg requires zeroed padding behind extradata, because its bit readers may read past the
    // end.
    par->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) throw std::runtime_error("out of memory");
    std::memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = int(extradata.size());
    // The duration in seconds, inverted: 3000 ticks of 1/90000 are 1/30 s, giving 30 pictures a
    // second.
    st->avg_frame_rate = av_inv_q(av_mul_q(AVRational{int(timing.frameDuration), 1}, timeBase));
    if (avformat_write_header(out.oc.get(), nullptr) < 0)
        throw std::runtime_error("the MP4 writer refused the stream");
    out.stream = st;
}

// The muxer's own error text may hide the cause, so the errno saved by writePacket decides whether
// the medium was full.
std::runtime_error writeFailure(const FdWriter& writer, const std::string& detail) {
    if (writer.error == ENOSPC || writer.error == EDQUOT)
        return std::runtime_error("IO error: no space left on the destination");
    return std::runtime_error("IO error: writing the rebuilt clip failed: " + detail);
}

// Writes only the first order.count units, in decode order. Whatever follows the first gap is left
// out, since later pictures may refer to the missing one.
void writePictures(Mp4Writer& out, const mp4::ByteSource& clip, const std::vector<media::AccessUnit>& units,
                   const IndexRebuilder::PresentationOrder& order, const IndexRebuilder::FrameTiming& timing,
                   const media::CancelFlag& cancel) {
    const AVRational timeBase{timing.timeBaseNum, timing.timeBaseDen};
    const int64_t duration = timing.frameDuration;
    PacketPtr packet = media::makePacket();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < order.count; ++i) {
        if ((i & 31) == 0 && cancel.cancelled()) throw std::runtime_error("operation cancelled");
        // Each of these units was read in the decode pass, so a failure now means the source has
        // changed.
        if (!media::MediaWalker::readAnnexB(clip, units[i], bytes))
            throw std::runtime_error("IO error: the media data changed while it was read");
        if (av_new_packet(packet.get(), int(bytes.size())) < 0) throw std::runtime_error("out of memory");
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->stream_index = 0;
        // Presentation starts at 0; decoding runs ahead by the reorder depth, as encoders write it.
        packet->dts = (int64_t(i) - order.shift) * duration;
        // For units shown in the order 0, 2, 1 with shift 1 and 3000 ticks each, dts runs -3000,
        // 0, 3000 and pts 0, 6000, 3000. The shift keeps every dts at or below its pts, as the
        // muxer demands.
        packet->pts = order.rank[i] * duration;
        packet->duration = duration;
        if (units[i].keyframe) packet->flags |= AV_PKT_FLAG_KEY;
        // avformat_write_header may have replaced the requested time base, so the times are
        // converted to the one the stream now has.
        av_packet_rescale_ts(packet.get(), timeBase, out.stream->time_base);
        const int rc = av_write_frame(out.oc.get(), packet.get());
        av_packet_unref(packet.get());
        if (rc < 0) throw writeFailure(out.writer, media::avErrorText(rc));
    }
    // The trailer writes the index, without which the clip would not open. writer.error is tested
    // as well, since output is buffered and a failed write can surface later than the call that
    // caused it.
    if (av_write_trailer(out.oc.get()) < 0 || out.writer.error)
        throw writeFailure(out.writer, std::strerror(out.writer.error ? out.writer.error : EIO));
    avio_flush(out.oc->pb);
}

// The rebuilt clip, read back from the medium, must open through its new index with every
// picture and show its first one.
void checkRebuilt(int fd, size_t count) {
    // Must come before the advice below: the kernel drops only clean pages, so unsynced data would
    // be read back from memory instead of the medium. EINVAL and EROFS mean the descriptor does
    // not support syncing.
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
        throw std::runtime_error(std::string("IO error: ") + std::strerror(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The reader gets a duplicate, so fd itself stays with the caller.
    const int readFd = ::dup(fd);
    if (readFd < 0) throw std::runtime_error("IO error: cannot read back the rebuilt clip");
    auto rebuilt = source::FileBlockSource::adopt(readFd, "rebuilt clip");
    media::AvClipInput input(*rebuilt);
    std::string error;
    if (!input.open(error)) throw std::runtime_error("the rebuilt clip does not open: " + error);
    // nb_frames comes from the new index, so this compares what the index lists with what was
    // written.
    if (input.videoStream()->nb_frames != int64_t(count))
        throw std::runtime_error("the rebuilt clip lost pictures");
    media::PictureDecoder::Options options;
    // One keyframe is enough, because decodeAll has already decoded these pictures from the same
    // coded data.
    options.maxKeyframes = 1;
    auto picture = media::PictureDecoder::fromIndexedClip(*rebuilt, options, error);
    if (!picture || !picture->complete())
        throw std::runtime_error("the rebuilt clip's first picture does not decode");
}

}  // namespace

// Finds the unbroken run of decoded units from the start and ranks it by output order. With 5
// units and output 0, 2, 1, 4, unit 3 is missing, so count is 3 and unit 4 is ignored; the ranks
// are 0, 2, 1.
IndexRebuilder::PresentationOrder IndexRebuilder::presentationOrder(const std::vector<int64_t>& outputOrder,
                                                                    size_t units) {
    PresentationOrder order;
    std::vector<bool> seen(units, false);
    for (int64_t idx : outputOrder)
        if (idx >= 0 && size_t(idx) < units) seen[size_t(idx)] = true;
    while (order.count < units && seen[order.count]) ++order.count;
    order.rank.assign(order.count, 0);
    int64_t position = 0;
    for (int64_t idx : outputOrder)
        if (idx >= 0 && size_t(idx) < order.count) order.rank[size_t(idx)] = position++;
    // The largest lead of decode position over rank. In the example unit 2 has rank 1, so shift is
    // 1; without reordering it stays 0.
    for (size_t i = 0; i < order.count; ++i) order.shift = std::max(order.shift, int64_t(i) - order.rank[i]);
    return order;
}

// Picks the frame duration from the best source there is: the stream's own rate if the
// configuration came from the media itself, then the configuration's timing, then the decoder's
// rate, then the default. Only the first counts as not estimated.
IndexRebuilder::FrameTiming IndexRebuilder::frameTiming(const media::DecoderConfig& config, int ownRateNum,
                                                        int ownRateDen) {
    FrameTiming timing;
    const bool ownRate = ownRateNum > 0 && ownRateDen > 0;
    const auto perFrame = [&] {
        // One frame in ticks of 1/90000: 25 frames a second give 3600, and 30000/1001 gives 3003.
        return av_rescale_q(1, AVRational{ownRateDen, ownRateNum}, AVRational{1, timing.timeBaseDen});
    };
    if (config.fromMediaItself && ownRate) {
        timing.frameDuration = perFrame();
        timing.estimated = false;
    } else if (config.frameDuration > 0 && config.timeBaseDen > 0 && config.timeBaseNum > 0) {
        timing.timeBaseNum = config.timeBaseNum;
        timing.timeBaseDen = config.timeBaseDen;
        timing.frameDuration = config.frameDuration;
    } else if (ownRate) {
        timing.frameDuration = perFrame();
    }
    // A rate so high that a frame rounds to 0 ticks would give all pictures the same time; 3000
    // ticks are 1/30 s.
    if (timing.frameDuration <= 0) timing.frameDuration = 3000;
    return timing;
}

RebuildReport IndexRebuilder::rebuild(const mp4::ByteSource& clip, const media::MediaWalk& walk,
                                      const media::DecoderConfig& config, int fd, media::CancelFlag cancel) {
    media::quietFfmpegLog();
    const size_t first = walk.firstKeyframe();
    if (first >= walk.units.size()) throw std::runtime_error("no keyframe in the media data");
    // Units before the first keyframe refer to pictures that are not there, so they are skipped.
    // Indices in both passes count from this keyframe.
    const std::vector<media::AccessUnit> units(walk.units.begin() + long(first), walk.units.end());

    const DecodePass pass = decodeAll(clip, units, config, cancel);
    const PresentationOrder order = presentationOrder(pass.outputOrder, units.size());
    if (order.count == 0) throw std::runtime_error("no picture of the media data decodes");
    const FrameTiming timing = frameTiming(config, pass.framerate.num, pass.framerate.den);

    Mp4Writer out;
    openWriter(out, fd, config, pass, timing);
    writePictures(out, clip, units, order, timing, cancel);
    // The muxer is finished with before the file is read back; writePictures has already flushed
    // its buffer.
    out.oc.reset();
    checkRebuilt(fd, order.count);

    RebuildReport report;
    report.frames = uint32_t(order.count);
    // Counts all units after the run, even ones that decoded: 300 units with a run of 297 give 3.
    // Units before the first keyframe are not included.
    report.droppedTail = uint32_t(units.size() - order.count);
    report.timingEstimated = timing.estimated;
    struct stat written {};
    if (::fstat(fd, &written) == 0) report.bytes = uint64_t(written.st_size);
    return report;
}

}  // namespace quintrel::exporting
