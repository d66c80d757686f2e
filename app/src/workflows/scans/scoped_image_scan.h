#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <memory>

#include "async/clock.h"
#include "core_records.h"
#include "models/project.h"
#include "models/recovered_clip.h"

class AppLocalizations;
class AppStateNotifier;
class MlClassifierNotifier;
class ProjectsNotifier;

// The key fetch and assessment of encrypted clips; the scan hands over and continues when it returns.
// It fails with ScopedAssessmentPending for an assessment that did not complete.
using EncryptedAssessmentRun =
    std::function<QCoro::Task<void>(const AppLocalizations& messages, const Project& project)>;

// The core operations one run of the image branch uses.
struct ScopedImageScanBackend {
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> discover;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> finish;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> loadClips;
    std::function<QCoro::Task<std::optional<QString>>(QString projectId)> phaseStatus;
    // onClipDone hears each clip the thumbnail service settles (bytes, or none for a failure).
    std::function<QCoro::Task<void>(
        QString projectId, QString imagePath, QList<RecoveredClip> clips, std::function<bool()> keepGoing,
        std::function<void(const QString& clipId, const std::optional<QByteArray>& jpeg)> onClipDone)>
        generateThumbnails;
    std::function<QCoro::Task<void>(std::function<bool()> keepGoing,
                                    std::function<void(qint64 done, qint64 total)> report)>
        classify;
    std::function<std::optional<core_bridge::ScanProgressStatus>(const QString& projectId)> progress;
    // The finish's check of deleted clips while it runs; none before and after.
    std::function<std::optional<core_bridge::DeletedValidationProgress>(const QString& projectId)>
        deletedValidation;
};

bool scopedPipelineSupported(ProjectSource source);

// One progress tick's query: a failure is printed and read as no progress.
std::optional<core_bridge::ScanProgressStatus> readScanProgress(
    const std::function<std::optional<core_bridge::ScanProgressStatus>(const QString&)>& progress,
    const QString& projectId);

struct ScopedImageScanOptions {
    bool rawAdmitted = false;
    std::shared_ptr<async::Clock> clock = async::Clock::system();
};

// Scans a scoped image or USB-drive project through the core and publishes its clips; true when the run
// completed. Fails only for a project the pipeline cannot scan.
QCoro::Task<bool> runScopedImageScan(AppStateNotifier& appState, EncryptedAssessmentRun assessment,
                                     std::shared_ptr<MlClassifierNotifier> classifier,
                                     const AppLocalizations& messages, Project project,
                                     ProjectsNotifier& projects, ScopedImageScanOptions options = {});
