/*
 * Runs the approximate preview and the playable-section analysis as jobs in two separate
 * registries. For both, begin registers the job and returns a handle, run does the analysis for
 * that handle, and cancel takes the same handle. A handle serves one run, because RunningJob
 * finishes it when the run function returns or throws.
 */
#include <cmath>

#include "core_ops.h"
#include "media/clip_analysis.h"

namespace quintrel::ops {
namespace {

// Takes the job for its run and drops the handle when the run ends, however it ends.
class RunningJob {
  public:
    // If startRun throws, the object is never complete, so the destructor does not run and finish
    // is not called for the handle.
    RunningJob(media::MediaJobRegistry& registry, const std::string& handle)
        : _registry(registry), _handle(handle), _job(registry.startRun(handle)) {}
    ~RunningJob() { _registry.finish(_handle); }
    const media::MediaJob& job() const { return *_job; }

  private:
    media::MediaJobRegistry& _registry;
    std::string _handle;
    std::shared_ptr<media::MediaJob> _job;
};

}  // namespace

std::string beginApproximatePreview(const std::string& projectId, const std::string& clipId,
                                    const std::string& imagePath) {
    return media::ClipAnalysis::previewJobs().begin(projectId, clipId, imagePath);
}

rec::ApproximatePreviewResult runApproximatePreview(const std::string& handle) {
    RunningJob running(media::ClipAnalysis::previewJobs(), handle);
    auto preview = media::ClipAnalysis::runApproximatePreview(running.job());
    rec::ApproximatePreviewResult out;
    out.imageBytes = std::move(preview.jpeg);
    out.original = preview.original;
    // A NaN or infinite fraction is reported as 1.0; a finite one passes unchanged, with no
    // clamping to a range.
    out.reconstructedFraction =
        std::isfinite(preview.reconstructedFraction) ? preview.reconstructedFraction : 1.0;
    out.unused3 = preview.keyframesTried;
    out.unused4 = preview.fromMediaWalk ? 1 : 0;
    // Turns microseconds into milliseconds: 2,500,000 becomes 2500.
    out.unused5 = preview.ptsMicros / 1000;
    return out;
}

bool cancelApproximatePreview(const std::string& handle) {
    return media::ClipAnalysis::previewJobs().cancel(handle);
}

std::string beginPlayableSection(const std::string& projectId, const std::string& clipId,
                                 const std::string& imagePath) {
    return media::ClipAnalysis::playableJobs().begin(projectId, clipId, imagePath);
}

rec::PlayableSection runPlayableSection(const std::string& handle) {
    RunningJob running(media::ClipAnalysis::playableJobs(), handle);
    const auto report = media::ClipAnalysis::runPlayableSection(running.job());
    rec::PlayableSection out;
    out.status = report.partial ? "partial" : "complete";
    out.playableFrames = report.playableFrames;
    out.intendedFrames = report.intendedFrames;
    out.unused3 = report.sectionEnd;
    out.durationTicks = report.durationTicks;
    // A zero or negative rate becomes 1, so that dividing durationTicks by it stays defined.
    out.ticksPerSecond = report.ticksPerSecond > 0 ? report.ticksPerSecond : 1;
    out.unused6 = media::basisText(report.basis);
    return out;
}

bool cancelPlayableSection(const std::string& handle) {
    return media::ClipAnalysis::playableJobs().cancel(handle);
}

}  // namespace quintrel::ops
