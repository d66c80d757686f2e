#include "media/decoder_setup.h"

#include <algorithm>
#include <new>

#include "media/av_clip_input.h"
#include "media/av_types.h"
#include "media/bounded_cache.h"

namespace quintrel::media {
namespace {

// What opening a decoder with a set-up answered, by codec and record.
BoundedCache<std::optional<std::string>>& setupAnswers() {
    static auto* answers = new BoundedCache<std::optional<std::string>>(256);
    return *answers;
}

std::optional<std::string> openSetupOnce(bool hevc, const std::vector<uint8_t>& record) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return "no decoder for its video";
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    if (!record.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) throw std::bad_alloc();
        std::copy(record.begin(), record.end(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(record.size());
    }
    ctx->thread_count = 1;
    capPictureSize(ctx.get());
    if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
        return "the decoder cannot start: " + avErrorText(rc);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decoderSetupRefusal(bool hevc, const std::vector<uint8_t>& record) {
    quietFfmpegLog();
    std::string key(hevc ? "hevc:" : "h264:");
    key.append(reinterpret_cast<const char*>(record.data()), record.size());
    std::optional<std::string> answer;
    if (setupAnswers().find(key, answer)) return answer;
    answer = openSetupOnce(hevc, record);
    setupAnswers().add(std::move(key), answer);
    return answer;
}

}  // namespace quintrel::media
