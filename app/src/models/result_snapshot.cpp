#include "models/result_snapshot.h"

ResultSnapshot ResultSnapshot::fromClips(const ClipList& clips) {
    ResultSnapshot snapshot;
    for (const auto& clip : clips) {
        if (clip.isRecoverableResult()) {
            ++snapshot.recoverableCount;
            if (clip.isDeleted()) ++snapshot.deletedCount;
            snapshot.totalSize += clip.size;
        }
        if (clip.isResultPending()) ++snapshot.pendingCount;
    }
    return snapshot;
}

QString ResultSnapshot::status() const {
    if (phasePending || pendingCount > 0) return QStringLiteral("pending");
    if (historical) return QStringLiteral("historical");
    return QStringLiteral("checked");
}

QString toString(OpenResultAssessment value) {
    switch (value) {
        case OpenResultAssessment::cancelled:
            return QStringLiteral("OpenResultAssessment.cancelled");
        case OpenResultAssessment::deferred:
            return QStringLiteral("OpenResultAssessment.deferred");
        case OpenResultAssessment::completed:
            return QStringLiteral("OpenResultAssessment.completed");
    }
    return {};
}
