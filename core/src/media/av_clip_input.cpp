#include "media/av_clip_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <exception>
#include <vector>

#include "mp4/box_walker.h"
#include "mp4/movie_parser.h"
#include "mp4/picture_size.h"

namespace quintrel::media {
namespace {

constexpr uint64_t kMaxCheckedMoovBytes = 64ull << 20;

// What the demuxer must not be given: a movie index whose tables claim more samples than the
// clip's bytes can hold (the demuxer would build an entry for each), or a picture past the cap.
std::optional<std::string> refusedIndex(const mp4::ByteSource& clip) {
    const auto layout = mp4::BoxWalker::walkTopLevel(clip, clip.size());
    if (!layout.moov || layout.moov->toEnd || layout.moov->payloadSize() > kMaxCheckedMoovBytes)
        return std::nullopt;
    std::vector<uint8_t> moov(size_t(layout.moov->payloadSize()));
    if (!clip.readExact(layout.moov->payloadOffset(), moov.data(), moov.size())) return std::nullopt;
    const auto movie = mp4::MovieParser::parse(moov.data(), moov.size());
    if (!movie) return std::nullopt;
    for (const auto& track : movie->tracks) {
        if (!track.isVideo()) continue;
        std::string problem;
        if (!track.fitsInRoom(clip.size(), problem)) return problem;
        if (track.codecName().empty()) continue;
        if (auto tooLarge = mp4::recordPictureTooLarge(
                track.codecName() == "hevc", track.decoderConfig.data(), track.decoderConfig.size()))
            return tooLarge;
    }
    return std::nullopt;
}

}  // namespace

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

AvClipInput::AvClipInput(const mp4::ByteSource& clip, CancelFlag cancel, int readBytes)
    : _clip(clip), _cancel(std::move(cancel)), _readBytes(readBytes > 4096 ? readBytes : 4096) {}

AvClipInput::~AvClipInput() {
    if (_format) avformat_close_input(&_format);
    if (_io) {
        av_freep(&_io->buffer);
        avio_context_free(&_io);
    }
}

int AvClipInput::readPacket(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<AvClipInput*>(opaque);
    if (self->_cancel.cancelled()) return AVERROR_EXIT;
    try {
        const size_t n = self->_clip.readAt(self->_position, buffer, size_t(size));
        if (n == 0) return AVERROR_EOF;
        self->_position += n;
        return int(n);
    } catch (const std::exception&) {
        return AVERROR(EIO);
    }
}

int64_t AvClipInput::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<AvClipInput*>(opaque);
    const auto size = int64_t(self->_clip.size());
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += int64_t(self->_position);
            break;
        case SEEK_END:
            offset += size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->_position = uint64_t(offset);
    return offset;
}

int AvClipInput::interrupted(void* opaque) {
    return static_cast<AvClipInput*>(opaque)->_cancel.cancelled() ? 1 : 0;
}

bool AvClipInput::open(std::string& error) {
    if (auto refused = refusedIndex(_clip)) {
        error = *refused;
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(size_t(_readBytes)));
    if (!buffer) {
        error = "out of memory";
        return false;
    }
    _io = avio_alloc_context(buffer, _readBytes, 0, this, &AvClipInput::readPacket, nullptr,
                             &AvClipInput::seek);
    if (!_io) {
        av_free(buffer);
        error = "out of memory";
        return false;
    }
    _format = avformat_alloc_context();
    if (!_format) {
        error = "out of memory";
        return false;
    }
    _format->pb = _io;
    _format->flags |= AVFMT_FLAG_CUSTOM_IO;
    _format->interrupt_callback.callback = &AvClipInput::interrupted;
    _format->interrupt_callback.opaque = this;
    _format->probesize = 1 << 20;
    _format->max_analyze_duration = 0;
    const AVInputFormat* mov = av_find_input_format("mov");
    int rc = avformat_open_input(&_format, nullptr, mov, nullptr);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        _format = nullptr;
        error = "container unreadable: " + avErrorText(rc);
        return false;
    }
    _videoIndex = av_find_best_stream(_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (_videoIndex < 0) {
        error = "no video stream";
        return false;
    }
    const AVCodecParameters* par = videoStream()->codecpar;
    if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) {
        if (auto tooLarge = mp4::recordPictureTooLarge(par->codec_id == AV_CODEC_ID_HEVC, par->extradata,
                                                       size_t(std::max(0, par->extradata_size)))) {
            error = *tooLarge;
            return false;
        }
    }
    return true;
}

AVStream* AvClipInput::videoStream() const {
    return _format && _videoIndex >= 0 ? _format->streams[_videoIndex] : nullptr;
}

}  // namespace quintrel::media
