#include "media/reference_configs.h"

#include "media/media_walker.h"

namespace quintrel::media {

std::optional<DecoderConfig> ReferenceConfigs::get(const ReferenceClip& clip) {
    {
        std::lock_guard lock(_mutex);
        if (auto it = _configs.find(clip.key); it != _configs.end()) return it->second;
    }
    std::optional<DecoderConfig> config;
    if (clip.bytes) {
        std::string error;
        config = DecoderConfig::fromClip(*clip.bytes, error);
    }
    std::lock_guard lock(_mutex);
    return _configs.emplace(clip.key, std::move(config)).first->second;
}

std::vector<DecoderConfig> candidateConfigs(const MediaWalk& walk,
                                            const std::vector<ReferenceClip>& references,
                                            ReferenceConfigs& cache, size_t limit) {
    std::vector<DecoderConfig> out;
    const bool ownSets =
        walk.codec == VideoCodec::hevc ? walk.parameterSets.size() >= 3 : walk.parameterSets.size() >= 2;
    std::optional<DecoderConfig> firstReference;
    for (const auto& ref : references) {
        if (out.size() >= limit) break;
        auto config = cache.get(ref);
        if (!config || config->codec != walk.codec) continue;
        if (!firstReference) firstReference = config;
        out.push_back(std::move(*config));
    }
    if (ownSets) {
        DecoderConfig own;
        own.codec = walk.codec;
        own.parameterSets = walk.parameterSets;
        own.fromMediaItself = true;
        // Timing still comes from a sibling when there is one.
        if (firstReference) {
            own.timeBaseNum = firstReference->timeBaseNum;
            own.timeBaseDen = firstReference->timeBaseDen;
            own.frameDuration = firstReference->frameDuration;
            own.codecTag = firstReference->codecTag;
            own.sampleCount = firstReference->sampleCount;
        }
        out.insert(out.begin(), std::move(own));
    }
    return out;
}

}  // namespace quintrel::media
