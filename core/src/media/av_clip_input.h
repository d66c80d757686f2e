#pragma once
#include <string>

#include "media/cancel_flag.h"
#include "mp4/byte_source.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace quintrel::media {

// libavformat reading a clip straight from positioned reads of its source: no temporary files.
class AvClipInput {
  public:
    static constexpr int kDefaultReadBytes = 256 * 1024;
    // readBytes: how much each read of the source asks for.
    explicit AvClipInput(const mp4::ByteSource& clip, CancelFlag cancel = {},
                         int readBytes = kDefaultReadBytes);
    ~AvClipInput();
    AvClipInput(const AvClipInput&) = delete;
    AvClipInput& operator=(const AvClipInput&) = delete;

    // Opens the container and finds its video stream; false with a reason otherwise.
    bool open(std::string& error);

    AVFormatContext* format() const { return _format; }
    AVStream* videoStream() const;
    int videoStreamIndex() const { return _videoIndex; }

  private:
    static int readPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    static int interrupted(void* opaque);

    const mp4::ByteSource& _clip;
    CancelFlag _cancel;
    int _readBytes;
    uint64_t _position = 0;
    AVIOContext* _io = nullptr;
    AVFormatContext* _format = nullptr;
    int _videoIndex = -1;
};

// An FFmpeg error code as text.
std::string avErrorText(int code);

}  // namespace quintrel::media
