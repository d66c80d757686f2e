#include "media/av_types.h"

extern "C" {
#include <libavutil/log.h>
}

namespace quintrel::media {

namespace {

thread_local uint64_t t_errorsLogged = 0;

// Prints nothing; counts the errors of the decoders that run on this thread.
void countErrors(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) ++t_errorsLogged;
}

}  // namespace

void quietFfmpegLog() {
    static const bool once = [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(countErrors);
        return true;
    }();
    (void)once;
}

uint64_t ffmpegErrorsOnThisThread() { return t_errorsLogged; }

}  // namespace quintrel::media
