#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "core_records.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "services/native_bridge/native_bridge.h"
#include "workflows/scans/scoped_image_scan.h"

class AppLocalizations;
class AppStateNotifier;
class MlClassifierNotifier;
class ProjectsNotifier;
class TelemetrySink;

// The answer to a raw-device hold and the one way to end it.
struct ProjectScanHold {
    core_bridge::RawDeviceHold hold = core_bridge::RawDeviceHold::notRawDevice;
    core_bridge::DriveHolder holder = core_bridge::DriveHolder::nobody;
    std::function<QCoro::Task<void>()> end;
};

// The core operations the scan of an unscoped project uses.
struct ProjectScanBackend {
    std::function<QCoro::Task<ProjectScanHold>(QString projectId, QString path)> beginHold;
    // Asks the core to give up a hold that is still being taken.
    std::function<void(const QString& projectId)> cancelHoldStart;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString imagePath, QString projectId)> scan;
    std::function<QCoro::Task<core_bridge::ClipCounts>(QString projectId)> clipCounts;
    std::function<std::optional<core_bridge::ScanProgressStatus>(const QString& projectId)> progress;
    std::function<std::optional<core_bridge::DeletedValidationProgress>(const QString& projectId)>
        deletedValidation;
    std::function<QCoro::Task<core_bridge::MlClassificationStats>(QString projectId)> classificationStats;
    std::function<QCoro::Task<void>(QString projectId, std::function<void(qint64, qint64, qint64)> onProgress,
                                    std::function<bool()> cancelled)>
        finalize;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId)> loadClips;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId)> loadClipsWithThumbnails;
    std::function<QCoro::Task<void>(QList<RecoveredClip> clips, QString imagePath,
                                    std::function<bool()> keepGoing, QString projectId,
                                    ThumbnailCallbacks callbacks)>
        thumbnails;
    std::function<QCoro::Task<QString>(QString imagePath)> filesystemLabel;
    std::function<QCoro::Task<QString>(QString errorText)> failureReason;

    static ProjectScanBackend native();
};

struct ProjectScanOptions {
    std::optional<ProjectScanBackend> backend;
    std::shared_ptr<async::Clock> clock = async::Clock::system();
};

// The scan of a project that the registry holds from earlier use (an unscoped image or raw-device
// project); scoped projects go to the scoped pipeline.
class ProjectScan {
  public:
    // Completes when the run has ended; a second run of a project whose scan still runs returns at once.
    static QCoro::Task<void> runScan(std::shared_ptr<TelemetrySink> telemetry, AppStateNotifier& appState,
                                     EncryptedAssessmentRun assessment,
                                     std::shared_ptr<MlClassifierNotifier> classifier,
                                     const AppLocalizations& messages, Project project,
                                     ProjectsNotifier& projects, ProjectScanOptions options = {});
    static bool isRunning(const QString& projectId) { return _running.contains(projectId); }

  private:
    static QSet<QString> _running;
};
