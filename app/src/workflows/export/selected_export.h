#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "models/recovered_clip.h"
#include "services/export/chunked_export.h"
#include "services/export/export_operation.h"
#include "workflows/export/encrypted_export.h"

class AppLocalizations;
class AppStateNotifier;
class TelemetrySink;

// What the plain part of an export needs; handed from the export run to its progress dialog.
struct PlainExportRequest {
    QList<RecoveredClip> clips;
    std::shared_ptr<MixedExportProgress> progress;
    QString imagePath;
    QString destination;
    QString projectId;
    std::shared_ptr<ExportOperation> operation;
    std::function<bool()> isCurrent;
    // Run once when the batch has ended, before the completed view shows.
    std::function<QCoro::Task<void>()> onFinished;
};

// The encrypted part of an export; answers whether the plain part may follow.
using EncryptedExportStep = std::function<QCoro::Task<bool>(
    QString projectId, QString imagePath, QString destination, QStringList encryptedIds,
    std::shared_ptr<MixedExportProgress> progress, std::shared_ptr<ExportOperation> operation,
    std::function<bool()> isCurrent, EncryptedExportDialogs dialogs)>;

using BatchExport = std::function<QCoro::Task<ChunkedRecoverySummary>(
    QList<RecoveredClip> clips, QString destination, QString imagePath, std::function<bool()> isCancelled,
    std::function<void(const ExportOutcomes&)> onOutcomes, std::function<void(qint64, qint64)> onProgress,
    std::shared_ptr<ExportOperation> operation, QString projectId, QStringList selectedClipIds)>;

// The core-facing pieces of an export; the defaults reach the real core.
struct SelectedExportServices {
    std::function<std::shared_ptr<ExportOperation>(QString projectId)> newOperation;
    DestinationOnSourceCheck destinationOnSource;
    std::function<QCoro::Task<std::optional<core_bridge::MetadataTrustState>>(QString projectId)>
        metadataTrust;
    // None while encrypted clips cannot be exported: they then count as skipped.
    EncryptedExportStep encryptedStep;
    // Fresh clip facts and metadata trust after the batch.
    std::function<QCoro::Task<void>(QString projectId, QString imagePath)> afterBatch;

    // The encrypted part reads the Tesla account and the reload functions from the container.
    static SelectedExportServices native(AppStateNotifier& appState, state::ProviderContainer& container);
    static SelectedExportServices native(AppStateNotifier& appState);
};

// What the screen shows for an export.
struct SelectedExportUi {
    // The folder, or none when the user cancelled.
    std::function<QCoro::Task<std::optional<QString>>()> chooseFolder;
    std::function<QCoro::Task<void>(QString text)> showMessage;
    // Completes when the progress dialog has closed.
    std::function<QCoro::Task<void>(PlainExportRequest request)> showProgress;
    // The screen that started the export is still there.
    std::function<bool()> mounted;
    // What the encrypted part shows.
    EncryptedExportDialogs encrypted;
};

// Exports the visible selected clips of the selected project into a folder the user picks. Any change of
// session, project or selection ends it at its next step; the operation is finished on every way out.
QCoro::Task<void> recoverSelectedClips(AppStateNotifier& appState, QList<RecoveredClip> visible,
                                       SelectedExportUi ui, SelectedExportServices services,
                                       std::function<bool()> ownerCurrent = {});

// The plain part of an export as its progress dialog shows it.
class RecoveryProgressRun : public QObject {
    Q_OBJECT
  public:
    enum class Title { running, pending, complete, completeWithFailures, unavailable, issues };

    RecoveryProgressRun(PlainExportRequest request, BatchExport batch,
                        std::function<void(QString projectId)> cancelDriveWait,
                        std::shared_ptr<TelemetrySink> telemetry, QObject* parent = nullptr);

    // Runs the batch once. When the export is no longer current it completes as cancelled and asks to close.
    QCoro::Task<void> start(const AppLocalizations& messages);
    // Asks the core to stop the operation and any wait for the drive; the batch ends at its next check.
    void cancel();
    // A drive wait was seen; after a cancel it is stopped as well.
    void noticeDriveWait();

    const PlainExportRequest& request() const { return _request; }
    qint64 clipCount() const { return _request.clips.size(); }
    qint64 processed() const { return _processed; }
    // Clips saved, whole or not.
    qint64 successCount() const { return _successCount; }
    // Saved clips with parts the drive could not read or that do not play.
    qint64 partialCount() const { return _partialCount; }
    qint64 wholeCount() const { return _successCount - _partialCount; }
    qint64 failCount() const { return _failCount; }
    qint64 skippedCount() const { return _skippedCount; }
    // The counts of a stopped export, headed by the words that it stopped; none when it was not stopped.
    std::optional<QString> stoppedText(const AppLocalizations& messages) const;
    const QString& currentFile() const { return _currentFile; }
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    const std::optional<QString>& notice() const { return _notice; }
    bool completed() const { return _completed; }
    bool cancelled() const { return _cancelled; }
    Title title() const;
    // Either part saved at least one clip.
    bool anySaved() const;

  signals:
    void changed();
    void closeRequested();

  private:
    PlainExportRequest _request;
    BatchExport _batch;
    std::function<void(QString)> _cancelDriveWait;
    std::shared_ptr<TelemetrySink> _telemetry;
    bool _startedOnce = false;
    qint64 _processed = 0;
    qint64 _successCount = 0;
    qint64 _partialCount = 0;
    qint64 _failCount = 0;
    qint64 _skippedCount = 0;
    QString _currentFile;
    std::optional<QString> _errorMessage;
    std::optional<QString> _notice;
    bool _completed = false;
    bool _cancelled = false;
};
