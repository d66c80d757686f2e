/*
 * Declares the application's asynchronous entry point to the core, along with the conversions that
 * turn core records into application models. Loading, snapshot and export methods first make sure
 * the core is initialised, then call it and translate the answer. Callers steer longer work with
 * predicates that report cancellation or whether the request is still current, and follow it
 * through callbacks. Two pieces of state are shared: the initialisation run and the observable
 * progress of automatic result work.
 */
#pragma once
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "async/shared_future.h"
#include "core_records.h"
#include "models/recovered_clip.h"
#include "models/result_snapshot.h"
#include "services/export/chunked_export.h"
#include "services/export/export_operation.h"
#include "services/projects/scoped_raw_visit.h"
#include "utils/observable_value.h"

// Clip id to JPEG bytes, or none for a clip whose thumbnail failed.
using ThumbnailResults = QHash<QString, std::optional<QByteArray>>;

// Passed on as they are by generateThumbnailsBatch; with the default argument all three functions
// are empty.
struct ThumbnailCallbacks {
    std::function<void(const ThumbnailResults& chunk)> onChunkDone;
    std::function<void(const QString& clipId, const std::optional<QByteArray>& jpeg)> onClipDone;
    std::function<void(qint64 done, qint64 total)> onProgress;
};

struct LoadClipsOptions {
    // Setting this to true makes the load throw ArgumentError, because reading from the database
    // does not infer anything.
    bool allowInference = false;
    // Has an effect only when hydrateThumbnails is true, since it is handed to the cached
    // thumbnail lookup.
    bool diskCacheFallback = true;
    // When false, the clips come back without any thumbnail lookup.
    bool hydrateThumbnails = true;
};

// The one conversion from the core's clip record into the application's clip.
RecoveredClip convertCoreClipToModel(const core_bridge::RecoveredClip& clip);

// Converted clips, each with its disposition ("pending" when the core gave none; a later entry wins).
QList<RecoveredClip> convertCoreClipsWithDispositions(
    const QList<core_bridge::RecoveredClip>& clips,
    const QList<core_bridge::ClipResultDisposition>& dispositions);

// Unsigned core values above the signed range become the largest signed value.
qint64 narrowToSigned(quint64 value);

// While an open's automatic result work runs, its progress; none otherwise.
ObservableValue<std::optional<AutomaticResultWork>>& automaticResultWork();

#include "velmora_version.h"

// The facade that screens, providers and services use to reach the core.
class NativeBridge {
  public:
    static NativeBridge& instance();

    QCoro::Task<void> initialize();
    // Cheap to call at the start of a method: once the flag is set it returns without touching the
    // core.
    QCoro::Task<void> _ensureInitialized();
    bool isInitialized() const { return _initialized; }
    static bool isAlreadyInitialized(const std::exception_ptr& error);
    static bool isAlreadyInitialized(const std::exception& error);

    static constexpr const char* kBuildString = velmora::kBuildString;

    // Clips and thumbnails.
    QCoro::Task<QList<RecoveredClip>> loadClipsFromDatabase(QString projectId, bool allowInference = false);
    // Reads clips and dispositions for the project and this source path together, so both answers
    // cover the same scope.
    QCoro::Task<QList<RecoveredClip>> loadScopedClips(QString projectId, QString imagePath);
    QCoro::Task<QList<RecoveredClip>> loadClipsFromDatabaseWithThumbnails(QString projectId,
                                                                          LoadClipsOptions options = {});
    // Takes pictures from the cache lookup with the disk fallback turned off, and skips the lookup
    // when there are no clips.
    QCoro::Task<QList<RecoveredClip>> loadScopedClipsWithThumbnails(QString projectId, QString imagePath);
    // Clips, dispositions and thumbnails come from one historical snapshot. Throws StateError when
    // that snapshot says it needs work on the source.
    QCoro::Task<QList<RecoveredClip>> loadScopedRawHistoricalClips(QString projectId);
    QCoro::Task<qint64> getClipCount(QString projectId);
    // isCurrent must be callable. It is asked before and after initialisation, and an answer of
    // false gives an empty result.
    QCoro::Task<ThumbnailResults> generateThumbnailsBatch(QList<RecoveredClip> clips, QString imagePath,
                                                          std::function<bool()> isCurrent, QString projectId,
                                                          ThumbnailCallbacks callbacks = {});

    // Results, snapshots and projects.
    QCoro::Task<ResultSnapshot> getResultSnapshot(QString projectId);
    // Sets phasePending unless the core reports the phase as "completed"; the unscoped
    // getResultSnapshot never sets it.
    QCoro::Task<ResultSnapshot> getScopedResultSnapshot(QString projectId, QString imagePath);
    // Throws StateError when the history would need work on the source, in the same way as
    // loadScopedRawHistoricalClips.
    QCoro::Task<ResultSnapshot> getScopedRawHistoricalResultSnapshot(QString projectId);
    QCoro::Task<std::optional<QString>> getResultPhaseStatus(QString projectId);
    QCoro::Task<QString> getScopedRecoveryIntent(QString projectId);
    // Four of the arguments are plain strings and the core takes them in another order, so a
    // swapped pair still compiles.
    QCoro::Task<QString> createScopedRecoveryProject(QString intent, QString name,
                                                     std::optional<QString> selectionAuthority,
                                                     QString sourcePath, QString kind);
    // The image path comes first here, whereas the scoped loaders take the project id first; both
    // are strings, so the compiler will not catch a mix-up.
    QCoro::Task<bool> reconcileRawProjectLayouts(QString imagePath, QString projectId);
    // Does not start the core: the answer is none while the bridge is uninitialised, and also when
    // the core call fails with a standard exception.
    QCoro::Task<std::optional<core_bridge::ProjectMetadataTrust>> projectMetadataTrust(QString projectId);
    // onProgress must be callable, while cancelled may be empty. The predicate is asked once,
    // before the stream opens; stopping later needs a cancel sent to the core.
    QCoro::Task<void> finalizeDiscoveredResults(
        QString projectId, std::function<void(qint64 phase, qint64 done, qint64 total)> onProgress,
        std::function<bool()> cancelled = {});
    // Reports cancellation and most failures as a result value, but rethrows when the project is
    // busy. Both cancelled and the project id are used from the progress callback as well.
    QCoro::Task<OpenResultAssessment> assessOpenResults(QString projectId, std::function<bool()> cancelled,
                                                        qint64 visit);

    // Scans and scan progress.
    QCoro::Task<QList<RecoveredClip>> scanDiskImage(QString imagePath, QString projectId);
    QCoro::Task<QList<RecoveredClip>> scanScopedImageDiscovery(QString projectId, QString imagePath);
    QCoro::Task<QList<RecoveredClip>> finishScopedImageResults(QString projectId, QString imagePath);
    QCoro::Task<QList<RecoveredClip>> scanMountedDrive(QString imagePath, QString projectId);
    QCoro::Task<QList<RecoveredClip>> scanImageLiveClips(QString imagePath, QString projectId);
    // Answers directly rather than through a task, so a caller can poll it without awaiting.
    std::optional<core_bridge::ScanProgressStatus> scanProgress(const QString& projectId);
    std::optional<core_bridge::DeletedValidationProgress> deletedValidationProgress(const QString& projectId);
    QCoro::Task<bool> cancelScan(QString projectId);
    QCoro::Task<QString> scanFailureReason(QString errorText);
    QCoro::Task<QString> detectFilesystemLabel(QString imagePath);
    QCoro::Task<bool> validateDiskImage(QString imagePath);

    // Raw-device sessions, scoped visits and content proofs.
    QCoro::Task<core_bridge::RawDeviceSessionStatus> beginRawDeviceSession(QString projectId,
                                                                           QString devicePath,
                                                                           QString sessionKey,
                                                                           std::function<bool()> cancelled);
    QCoro::Task<bool> endRawDeviceSession(QString projectId, QString sessionKey);
    QCoro::Task<bool> cancelRawDeviceSessionStart(QString projectId, QString sessionKey);
    std::optional<core_bridge::RawDeviceWait> rawDeviceWait(const QString& projectId);
    QCoro::Task<bool> cancelRawDeviceWait(QString projectId);
    QCoro::Task<qint64> getScopedRawSourceGeneration(QString projectId);
    QCoro::Task<core_bridge::ScopedRawVisitAdmission> admitScopedRawVisit(QString projectId,
                                                                          QString devicePath, QString visitId,
                                                                          qint64 generation);
    ScopedRawVisitBackend scopedRawVisitBackend(std::function<bool()> isCurrent);
    ScopedContentProofs scopedContentProofs();

    // External drives, administrator rights and disk-image creation.
    QCoro::Task<QList<struct ExternalDrive>> getExternalDrives();
    QCoro::Task<core_bridge::ProcessElevation> processElevation();
    QCoro::Task<quint32> prepareImageCreation();
    // Counts too large for a signed value come back as the largest one.
    QCoro::Task<qint64> imageCreationBytes(quint32 creationId);

    // A fresh core-side operation for the project ("export-" + id + "-" + microseconds).
    std::shared_ptr<ExportOperation> newExportOperation(const QString& projectId);

    // Export: the plain clips in chunks of 20 under the operation, then the saved clips' event details.
    // Finishes the operation before it answers, also on failure.
    QCoro::Task<ChunkedRecoverySummary> recoverClipsBatch(
        QList<RecoveredClip> clips, QString destination, QString imagePath, std::function<bool()> isCancelled,
        std::function<void(const ExportOutcomes&)> onOutcomes, std::function<void(qint64, qint64)> onProgress,
        std::shared_ptr<ExportOperation> operation, QString projectId, QStringList selectedClipIds);
    QCoro::Task<bool> exportDestinationOnSource(QString sourcePath, QString destination);

  private:
    NativeBridge() = default;
    // Started by initialize() only when no run is under way; it must not be called directly, or
    // two runs could overlap.
    QCoro::Task<void> runInitialize();
    // Does the export itself and expects an operation that is already started; recoverClipsBatch
    // opens and closes it around this call.
    QCoro::Task<ChunkedRecoverySummary> _recoverClipsAndSidecars(
        QList<RecoveredClip> clips, QString destination, QString imagePath, std::function<bool()> isCancelled,
        std::function<void(const ExportOutcomes&)> onOutcomes, std::function<void(qint64, qint64)> onProgress,
        std::shared_ptr<ExportOperation> operation, QString projectId, QStringList selectedClipIds);

    // Turns true only once a run has succeeded, so a failed start can be retried.
    bool _initialized = false;
    // The initialisation under way, which later callers join.
    async::SharedFuture<void> _running;
};
