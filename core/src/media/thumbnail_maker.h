#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "media/reference_configs.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

struct ThumbnailJob {
    std::string clipId;
    std::shared_ptr<const mp4::ByteSource> bytes;  // null: the clip could not be read (see error)
    std::string readError;
    // Healthy sibling clips for a clip without an index, best first; asked only when needed.
    std::function<std::vector<ReferenceClip>()> references;
};

struct ThumbnailOutcome {
    std::string clipId;
    std::optional<std::vector<uint8_t>> jpeg;
    std::optional<std::string> error;
    std::optional<int64_t> imageStamp;  // the picture's time in the clip, microseconds
    bool fromMediaWalk = false;         // made without the clip's own index
    double missingFraction = 0;
};

// Thumbnails from the clips' own video: the first keyframe that decodes, scaled into the box.
class ThumbnailMaker {
  public:
    ThumbnailMaker(int width, int height) : _width(width), _height(height) {}

    ThumbnailOutcome make(const ThumbnailJob& job, CancelFlag cancel = {});

    // All jobs, decoded in parallel; one outcome per job in job order.
    std::vector<ThumbnailOutcome> makeAll(const std::vector<ThumbnailJob>& jobs, CancelFlag cancel = {},
                                          unsigned threads = 0);

  private:
    int _width;
    int _height;
    ReferenceConfigs _configs;
};

}  // namespace quintrel::media
