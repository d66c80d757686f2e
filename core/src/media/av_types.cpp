#include "media/av_types.h"

extern "C" {
#include <libavutil/log.h>
}

namespace quintrel::media {

void quietFfmpegLog() {
    static const bool once = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)once;
}

}  // namespace quintrel::media
