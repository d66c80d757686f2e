#pragma once
#include "media/approximate_preview_maker.h"
#include "media/media_job_registry.h"
#include "media/playable_section_analyzer.h"

namespace quintrel::media {

// Runs of begun jobs against the project's clip: the playable section (which also records what it
// found in the clip's facts, so that the clip reloads as partial with its evidence) and the
// approximate preview (display only, nothing is kept).
class ClipAnalysis {
  public:
    static MediaJobRegistry& playableJobs();
    static MediaJobRegistry& previewJobs();

    static PlayableSectionReport runPlayableSection(const MediaJob& job);
    static ApproximatePreview runApproximatePreview(const MediaJob& job);
};

}  // namespace quintrel::media
