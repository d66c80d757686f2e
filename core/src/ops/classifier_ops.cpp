#include "core_ops.h"
#include "media/classifier_service.h"

namespace quintrel::ops {

std::string nextMlRunId() { return media::ClassifierService::instance().nextRunId(); }

void startMlClassification(const std::string& projectId, const std::string& runId) {
    media::ClassifierService::instance().start(projectId, runId);
}

rec::MlClassificationProgress getMlClassificationProgress(const std::string& projectId) {
    const auto p = media::ClassifierService::instance().progress(projectId);
    rec::MlClassificationProgress out;
    out.attempted = p.attempted;
    out.total = p.total;
    out.done = p.done;
    out.error = p.error;
    out.unused4 = p.labelledByPicture;
    out.unused5 = p.labelledByElimination;
    out.unused6 = p.leftUnknown;
    out.unused7 = 0;
    out.unused8 = p.elapsedMs;
    return out;
}

bool cancelMlClassification(const std::string& projectId, const std::string& runId) {
    return media::ClassifierService::instance().cancel(projectId, runId);
}

rec::MlClassificationStats getMlClassificationStats(const std::string& projectId) {
    const auto s = media::ClassifierService::instance().stats(projectId);
    return rec::MlClassificationStats{s.labelledHighConf, s.labelledElim, s.remainingEligible,
                                      s.noThumbnailUnknown};
}

}  // namespace quintrel::ops
