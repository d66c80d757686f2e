#pragma once

#include <QHash>
#include <optional>

#include "models/app_state.h"
#include "providers/visit_cancellation.h"
#include "state/notifier_provider.h"

// Owns the application state and the session guard that tells async work whether its visit is current.
class AppStateNotifier : public state::Notifier<AppState> {
  public:
    static constexpr int kActivityLimit = 24;

    const std::optional<ProcessingState>& processingState() const { return state().processingState; }

    qint64 sessionGeneration() const { return _sessionGeneration; }
    qint64 cancelGeneration() const { return _cancelGeneration; }
    // Counts every stop of thumbnail work (a cancelled run, a visit that ended).
    qint64 thumbnailCancelGeneration() const { return _thumbnailCancelGeneration; }
    std::optional<qint64> openCancelledGeneration() const { return _openCancelledGeneration; }

    bool isCurrentSession(qint64 generation, const QString& projectId) const;

    void openProject(const Project& project);
    void closeProject();
    void cancelProjectOpen();
    // Throws a state error unless the project is the selected one; returns the new session generation.
    qint64 beginResultRetry(const QString& projectId);

    void startProcessing(qint64 totalClips, const QString& message, qint64 filenamesRecovered = 0,
                         std::optional<PreviewAvailability> previewAvailability = std::nullopt);
    void updateProcessingState(const ProcessingState& next);
    void finishProcessing();
    void cancelProcessing();
    void cancelScanning();
    void requestCancellation();

    void setRecoveredClips(const ClipList& clips,
                           std::optional<PreviewAvailability> previewAvailability = std::nullopt);
    void refreshClipFacts(const QList<RecoveredClip>& fresh);
    void applyBackgroundReload(const QList<RecoveredClip>& clips);
    void updateClipThumbnails(const QHash<QString, std::optional<QByteArray>>& thumbnails);
    void updateLoadingProgress(const QString& message, double fraction);
    void setScanSourceInUse(qint64 generation, const QString& projectId, bool inUse, DriveHolder holder);

    void toggleClipSelection(const QString& clipId);
    void selectClips(const QSet<QString>& ids);
    void deselectAll();

    void setError(const QString& message);
    void clearError();

  protected:
    AppState build() override;

  private:
    void resetActivityFeed();
    void cancelVisitWork(bool includeRawDeviceStart);
    void cancelThumbnailWork();

    VisitCancellation _cancellation;
    QStringList _finishedActivity;
    QStringList _pendingActivity;
    QStringList _lastPublishedActivity;
    std::optional<std::pair<std::optional<int>, ProcessingPhase>> _lastPhaseKey;
    qint64 _sessionGeneration = 0;
    std::optional<qint64> _openCancelledGeneration;
    qint64 _cancelGeneration = 0;
    qint64 _thumbnailCancelGeneration = 0;
};

// The selection keeps only ids of clips whose result may be exported.
QSet<QString> recoverableSelection(const QSet<QString>& ids, const ClipList& clips);

extern const state::NotifierProvider<AppStateNotifier> appStateProvider;
