#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/video_codec.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

// A healthy clip whose parameter sets and timing stand in for those of a clip without an index.
struct ReferenceClip {
    std::string key;  // identifies the clip for the cache (its id)
    std::shared_ptr<const mp4::ByteSource> bytes;
};

// Decoder configurations of reference clips, read once and shared by the threads of a batch.
class ReferenceConfigs {
  public:
    std::optional<DecoderConfig> get(const ReferenceClip& clip);

  private:
    std::mutex _mutex;
    std::map<std::string, std::optional<DecoderConfig>> _configs;
};

// The configurations to try for walked media: its own parameter sets first, then the references'
// of the walked codec.
std::vector<DecoderConfig> candidateConfigs(const struct MediaWalk& walk,
                                            const std::vector<ReferenceClip>& references,
                                            ReferenceConfigs& cache, size_t limit = 6);

}  // namespace quintrel::media
