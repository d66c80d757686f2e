#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "media/reference_configs.h"
#include "mp4/byte_source.h"

namespace quintrel::media {

// What the section was read from.
enum class PlayableBasis { sampleTable, mediaWalk };
const char* basisText(PlayableBasis basis);

struct PlayableSectionReport {
    bool partial = false;
    int64_t playableFrames = 0;
    int64_t intendedFrames = 0;
    uint32_t firstFrame = 0;  // the sync sample the section starts at
    uint64_t sectionEnd = 0;  // byte after the section's last sample
    uint64_t durationTicks = 0;
    int64_t ticksPerSecond = 1;  // never 0
    bool timingEstimated = false;
    PlayableBasis basis = PlayableBasis::sampleTable;
};

// Establishes which original samples of a clip play: every sample of the index is checked against
// the bytes (inside the clip, a run of NAL units of the codec that fills it exactly), and the
// longest run of good samples that starts at a sync sample is the playable section. A clip without
// a usable index is read by walking its media data instead.
class PlayableSectionAnalyzer {
  public:
    static constexpr const char* kCancelled = "playable-section analysis cancelled";

    // Throws std::runtime_error when no section can be established, or kCancelled.
    static PlayableSectionReport analyze(const mp4::ByteSource& clip,
                                         const std::function<std::vector<ReferenceClip>()>& references = {},
                                         CancelFlag cancel = {});
};

}  // namespace quintrel::media
