/*
 * Exports clips in chunks under one cancellable core operation, then recovers event sidecars for
 * the clips that were saved. The public method owns the operation's life: it starts it, runs the
 * private method and finishes it whether or not that throws. The private method supplies the two
 * core calls as coroutines, and shared helpers decide when to run them.
 */
#include <QDebug>
#include <exception>

#include "core_api.h"
#include "services/native_bridge/native_bridge.h"

namespace {

core_bridge::BatchRecoveryClip toBatchClip(const RecoveredClip& clip) {
    core_bridge::BatchRecoveryClip out;
    out.id = clip.id;
    // The model's values are signed, so they must not be negative here: -1 would become
    // 18446744073709551615.
    out.diskOffset = quint64(clip.diskOffset);
    out.size = quint64(clip.size);
    out.originalFilename = clip.originalFilename;
    out.sourcePath = clip.sourcePath;
    out.filename = clip.filename;
    return out;
}

}  // namespace

QCoro::Task<ChunkedRecoverySummary> NativeBridge::recoverClipsBatch(
    QList<RecoveredClip> clips, QString destination, QString imagePath, std::function<bool()> isCancelled,
    std::function<void(const ExportOutcomes&)> onOutcomes, std::function<void(qint64, qint64)> onProgress,
    std::shared_ptr<ExportOperation> operation, QString projectId, QStringList selectedClipIds) {
    co_await _ensureInitialized();
    // Started before the first chunk, since each chunk names this operation's id. If it was
    // cancelled earlier, the core is told right away.
    operation->start();
    std::exception_ptr failure;
    ChunkedRecoverySummary summary;
    try {
        summary = co_await _recoverClipsAndSidecars(std::move(clips), destination, imagePath, isCancelled,
                                                    onOutcomes, onProgress, operation, projectId,
                                                    std::move(selectedClipIds));
    } catch (...) {
        // Held rather than passed on at once, so that the operation below is closed on failure
        // too.
        failure = std::current_exception();
    }
    operation->finish();
    if (failure) std::rethrow_exception(failure);
    co_return summary;
}

QCoro::Task<ChunkedRecoverySummary> NativeBridge::_recoverClipsAndSidecars(
    QList<RecoveredClip> clips, QString destination, QString imagePath, std::function<bool()> isCancelled,
    std::function<void(const ExportOutcomes&)> onOutcomes, std::function<void(qint64, qint64)> onProgress,
    std::shared_ptr<ExportOperation> operation, QString projectId, QStringList selectedClipIds) {
    QStringList selection = selectedClipIds;
    // An empty selection means every clip in this export. The ids must be collected here, before
    // clips is moved into the chunked run.
    if (selection.isEmpty())
        for (const RecoveredClip& clip : clips) selection.append(clip.id);
    const QString operationId = operation->id();
    // The captures are copies stored in the closure, and the coroutine reads them from there, so
    // the closure has to outlive each task it returns.
    auto chunk = [=](QList<RecoveredClip> part) -> QCoro::Task<core_bridge::BatchRecoveryResult> {
        QList<core_bridge::BatchRecoveryClip> batch;
        batch.reserve(part.size());
        for (const RecoveredClip& clip : part) batch.append(toBatchClip(clip));
        // Each chunk sends only its own clips but the whole selection, so the core sees the full
        // set of chosen ids every time.
        co_return co_await core_api::recoverClipsBatch(core_api::SourcePath{imagePath}, batch, destination,
                                                       core_api::ProjectId{projectId},
                                                       core_api::OperationId{operationId}, selection);
    };
    ChunkedRecoverySummary summary =
        co_await runChunkedRecovery(std::move(clips), isCancelled, onOutcomes, onProgress, operation, chunk);
    // Read after the chunks have ended, so a cancel during the export counts. Either the caller's
    // predicate or the operation itself can report it, and the predicate may be empty.
    const bool cancelled = (isCancelled && isCancelled()) || operation->isCancelled();
    QList<std::pair<QString, QString>> outcomes;
    for (const auto& row : summary.rows) outcomes.append({row.clipId, row.outcome});
    // Reduces the rows to the ids whose outcome counts as a success, so sidecars are requested for
    // those clips only.
    const QStringList saved = successfulExportClipIds(outcomes);
    auto sidecars = [=]() -> QCoro::Task<void> {
        const quint32 count = co_await core_api::recoverSelectedEventSidecarsChecked(
            core_api::ProjectId{projectId}, core_api::SourcePath{imagePath}, destination, saved,
            core_api::OperationId{operationId});
        if (count > 0)
            qDebug().noquote() << QStringLiteral("Recovered ") + QString::number(count) +
                                      QStringLiteral(" events.json sidecar(s)");
    };
    // The cancelled state and the finished summary go in together, so the clip results are still
    // at hand when the sidecar phase decides what to do.
    co_return co_await runRecoverySidecarPhase(cancelled, sidecars, std::move(summary));
}

QCoro::Task<bool> NativeBridge::exportDestinationOnSource(QString sourcePath, QString destination) {
    co_await _ensureInitialized();
    co_return co_await core_api::exportDestinationOnSource(core_api::SourcePath{sourcePath}, destination);
}
