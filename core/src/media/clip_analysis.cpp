#include "media/clip_analysis.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "media/project_media.h"

namespace quintrel::media {
namespace {

constexpr const char* kAuthenticSpan = "authentic_sample_span_v1";
constexpr const char* kTimingEstimated = "playback_timing_estimated";

struct ClipAtHand {
    std::unique_ptr<ProjectMedia> media;
    store::ClipRecord record;
    std::shared_ptr<const ClipBytes> bytes;
};

ClipAtHand open(const MediaJob& job) {
    ClipAtHand at;
    at.media = std::make_unique<ProjectMedia>(job.projectId, job.imagePath);
    if (!at.media->hasStore()) throw std::runtime_error("No stored results for project");
    auto record = at.media->record(job.clipId);
    if (!record) throw std::runtime_error("no such clip in the project: " + job.clipId);
    if (record->encrypted && !record->decryptionData) {
        throw std::runtime_error("the clip is encrypted and its decryption data is not at hand");
    }
    if (record->encrypted) throw std::runtime_error("encrypted clips cannot be analysed in this build");
    at.record = std::move(*record);
    at.bytes = at.media->bytes(at.record);
    return at;
}

}  // namespace

MediaJobRegistry& ClipAnalysis::playableJobs() {
    static auto* registry = new MediaJobRegistry("playable-");
    return *registry;
}

MediaJobRegistry& ClipAnalysis::previewJobs() {
    static auto* registry = new MediaJobRegistry("preview-");
    return *registry;
}

PlayableSectionReport ClipAnalysis::runPlayableSection(const MediaJob& job) {
    if (job.cancel.cancelled()) throw std::runtime_error(PlayableSectionAnalyzer::kCancelled);
    ClipAtHand at = open(job);
    ProjectMedia* media = at.media.get();
    const std::string id = at.record.id;
    const auto report = PlayableSectionAnalyzer::analyze(
        *at.bytes, [media, id] { return media->references(id); }, job.cancel);
    if (job.cancel.cancelled()) throw std::runtime_error(PlayableSectionAnalyzer::kCancelled);

    store::ClipUpdate update;
    auto evidence = at.record.facts.evidence;
    if (report.partial) {
        update.assessment = store::Assessment::partial;
        std::vector<std::string> tags{kAuthenticSpan};
        if (report.timingEstimated) tags.push_back(kTimingEstimated);
        evidence = withEvidence(std::move(evidence), tags);
    } else {
        update.assessment = store::Assessment::intact;
        evidence.erase(std::remove(evidence.begin(), evidence.end(), kAuthenticSpan), evidence.end());
    }
    update.evidence = std::move(evidence);
    if (report.ticksPerSecond > 0 && report.durationTicks > 0) {
        update.durationMs = int32_t(
            std::min<uint64_t>(INT32_MAX, report.durationTicks * 1000 / uint64_t(report.ticksPerSecond)));
    }
    at.media->withStore([&](store::ProjectStore& db) { return db.updateClip(id, update); });
    return report;
}

ApproximatePreview ClipAnalysis::runApproximatePreview(const MediaJob& job) {
    if (job.cancel.cancelled()) throw std::runtime_error(ApproximatePreviewMaker::kCancelled);
    ClipAtHand at = open(job);
    ProjectMedia* media = at.media.get();
    const std::string id = at.record.id;
    return ApproximatePreviewMaker::make(
        *at.bytes, [media, id] { return media->references(id); }, job.cancel);
}

}  // namespace quintrel::media
