#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

#include "core_bridge/core_stream.h"
#include "core_records.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "state/provider.h"

class AppStateNotifier;

struct ProjectProgressSnapshot {
    qint64 totalClips = 0;
    qint64 encryptedFound = 0;
    qint64 thumbnailsGenerated = 0;
    bool operator==(const ProjectProgressSnapshot&) const = default;
};

using KeyProgressCallback = std::function<void(const core_bridge::KeyFetchProgress&)>;

// Drains a preview stream: key progress to the callback, the last pass result returned; an event's
// error text is thrown, and a stream without a result fails with "Assessment ended without a result".
QCoro::Task<core_bridge::PreviewResult> consumePreviewProgress(
    std::shared_ptr<CoreStream<core_bridge::PreviewProgressEvent>> stream, KeyProgressCallback onKeyProgress);

// Everything the encrypted assessment asks of the core; holds no state.
class EncryptedPreviewService {
  public:
    QCoro::Task<core_bridge::PreviewResult> generatePreviews(QString imagePath, bool offline,
                                                             KeyProgressCallback onKeyProgress,
                                                             QString projectId, QString token) const;
    QCoro::Task<void> finalizeResults(
        QString projectId, std::function<void(qint64 phase, qint64 done, qint64 total)> onProgress) const;
    QCoro::Task<ProjectProgressSnapshot> progressCounts(QString projectId) const;
    QCoro::Task<QList<RecoveredClip>> reloadClipsWithThumbnails(QString projectId) const;
    QCoro::Task<QList<RecoveredClip>> reloadScopedClips(Project project) const;
    QCoro::Task<QList<RecoveredClip>> reloadClipsAfterCancel(QString projectId) const;
    QCoro::Task<void> generateMissingPreviews(Project project, QList<RecoveredClip> clips,
                                              AppStateNotifier& appState) const;
};

extern const state::Provider<std::shared_ptr<const EncryptedPreviewService>> encryptedPreviewServiceProvider;
