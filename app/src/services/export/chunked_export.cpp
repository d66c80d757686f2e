/*
 * Runs an export in chunks, reports its running totals and turns the final summary into user
 * texts. runChunkedRecovery wraps the chunk loop in the operation's start and finish; the
 * resulting summary can pass through runRecoverySidecarPhase, which adds its errors, and then
 * recoveryCompletionMessage, which words it. exportDestinationRefusal judges a folder separately,
 * from the kind of source the project has. MixedExportProgress keeps the encrypted and plain
 * totals apart and signals each update.
 */
#include "services/export/chunked_export.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <exception>

#include "app_localizations.h"
#include "core_bridge/core_exceptions.h"
#include "services/export/export_error_text.h"

MixedExportProgress::MixedExportProgress(qint64 encryptedCount, qint64 plainCount, QStringList clipIds,
                                         QObject* parent)
    : QObject(parent),
      _encryptedCount(encryptedCount),
      _plainCount(plainCount),
      _clipIds(std::move(clipIds)) {}

// The outcomes replace the earlier ones instead of being added, so callers must pass running
// totals, as runChunks reports them. The activity is shared with updatePlain: the latest update of
// either kind sets it.
void MixedExportProgress::updateEncrypted(const ExportOutcomes& outcomes) {
    _encrypted = outcomes;
    _activity = outcomes.activity;
    emit changed();
}

void MixedExportProgress::updatePlain(const ExportOutcomes& outcomes) {
    _plain = outcomes;
    _activity = outcomes.activity;
    emit changed();
}

namespace {

// The reference parameters must outlive every suspension. They do because runChunkedRecovery holds
// them in its own frame and awaits this task to its end.
QCoro::Task<ChunkedRecoverySummary> runChunks(const QList<RecoveredClip>& clips,
                                              const std::function<bool()>& cancelled,
                                              const std::function<void(const ExportOutcomes&)>& onOutcomes,
                                              const std::function<void(qint64, qint64)>& onProgress,
                                              const RecoverChunk& recoverChunk) {
    ChunkedRecoverySummary summary;
    const qint64 total = clips.size();
    // With 45 clips the chunks hold 20, 20 and 5: mid() returns just what is left for the last
    // one. An empty list runs no chunk.
    for (qsizetype position = 0; position < clips.size(); position += kExportChunkSize) {
        if (cancelled()) break;
        core_bridge::BatchRecoveryResult batch;
        std::exception_ptr failure;
        try {
            batch = co_await recoverChunk(clips.mid(position, kExportChunkSize));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A chunk that fails after cancellation counts as the stop itself, so the totals of
            // the earlier chunks are still returned. Without cancellation the failure goes to the
            // caller and this summary is lost.
            if (cancelled()) break;
            std::rethrow_exception(failure);
        }
        summary.saved += batch.saved;
        summary.failed += batch.failed;
        summary.skipped += batch.skipped;
        summary.failures.append(batch.failures);
        summary.rows.append(batch.rows);
        // Both callbacks get totals over all chunks so far, not the last chunk's share. The
        // activity is not given here, so it stays readingSelected.
        if (onOutcomes) onOutcomes(ExportOutcomes{summary.saved, summary.failed, summary.skipped});
        if (onProgress) onProgress(summary.saved + summary.failed + summary.skipped, total);
    }
    // A clip renamed whose name no other clip of this export has met a file that was there before.
    QHash<QString, int> wanted;
    QHash<QString, QString> nameOf;
    for (const RecoveredClip& clip : clips) {
        // The name is chosen per clip with the stored filename as fallback, and counted in wanted
        // so that clips competing for one name can be told from a clip that is alone with its
        // name.
        const QString name = clip.originalFilename && !clip.originalFilename->isEmpty()
                                 ? *clip.originalFilename
                                 : clip.filename;
        ++wanted[name];
        nameOf.insert(clip.id, name);
    }
    // If two clips want a.mp4, its count is 2 and a rename is put down to the other clip. If one
    // clip wants b.mp4 and still got a unique name, the count is 1 and the rename is counted here.
    // Rows that were not published are left out.
    for (const auto& row : summary.rows)
        if (row.uniqueFilename && isPublishedExportOutcome(row.outcome) &&
            wanted.value(nameOf.value(row.clipId)) == 1)
            ++summary.renamedBesideEarlierFiles;
    co_return summary;
}

}  // namespace

QCoro::Task<ChunkedRecoverySummary> runChunkedRecovery(QList<RecoveredClip> clips,
                                                       std::function<bool()> isCancelled,
                                                       std::function<void(const ExportOutcomes&)> onOutcomes,
                                                       std::function<void(qint64, qint64)> onProgress,
                                                       std::shared_ptr<ExportOperation> operation,
                                                       RecoverChunk recoverChunk) {
    // Must be read before start(), which sets the flag. A caller that started the operation itself
    // also keeps the duty to finish it, for instance when several runs share one operation.
    const bool owned = !operation->isStarted();
    operation->start();
    // Either source stops the run: the caller's own check, which may be empty, or a cancel on the
    // operation.
    auto cancelled = [&] { return (isCancelled && isCancelled()) || operation->isCancelled(); };
    std::exception_ptr failure;
    ChunkedRecoverySummary summary;
    try {
        summary = co_await runChunks(clips, cancelled, onOutcomes, onProgress, recoverChunk);
    } catch (...) {
        // The failure is held back so that finish() runs first on the failing path too; it is
        // rethrown afterwards.
        failure = std::current_exception();
    }
    if (owned) operation->finish();
    if (failure) std::rethrow_exception(failure);
    co_return summary;
}

QCoro::Task<ChunkedRecoverySummary> runRecoverySidecarPhase(bool cancelled,
                                                            std::function<QCoro::Task<void>()> sidecarStep,
                                                            ChunkedRecoverySummary summary) {
    // With nothing saved, or after cancellation, the step is not run and the summary returns
    // unchanged.
    if (summary.saved == 0 || cancelled) co_return summary;
    try {
        co_await sidecarStep();
    } catch (const std::exception& error) {
        summary.sidecarErrors.append(errorText(error));
    } catch (...) {
        summary.sidecarErrors.append(QStringLiteral("unknown error"));
    }
    co_return summary;
}

bool isPublishedExportOutcome(const QString& outcome) {
    // These outcomes count as a saved file, including partial and repaired ones. The rename counts
    // and successfulExportClipIds depend on this list, so a new saving outcome has to be added
    // here.
    static const QStringList published = {QStringLiteral("published"), QStringLiteral("published_unverified"),
                                          QStringLiteral("authentic_partial"), QStringLiteral("repaired"),
                                          QStringLiteral("repaired_timing_estimated")};
    return published.contains(outcome);
}

QStringList successfulExportClipIds(const QList<std::pair<QString, QString>>& outcomes) {
    QStringList ids;
    for (const auto& [id, outcome] : outcomes)
        if (isPublishedExportOutcome(outcome)) ids.append(id);
    return ids;
}

// Errors and notices are gathered in separate lists, and each list becomes one text with blank
// lines between its parts. Only the first failure is worded; the others add no text.
std::pair<std::optional<QString>, std::optional<QString>> recoveryCompletionMessage(
    const AppLocalizations& messages, const ChunkedRecoverySummary& summary) {
    QStringList errors;
    if (!summary.failures.isEmpty()) {
        const auto& first = summary.failures.first();
        errors.append(messages.clipsGridSaveError(first.filename, exportErrorText(messages, first.error)));
    }
    qint64 unverified = 0;
    qint64 collisions = 0;
    bool timingEstimated = false;
    for (const auto& row : summary.rows) {
        if (row.outcome == QLatin1String("repaired_timing_estimated")) timingEstimated = true;
        if (row.outcome == QLatin1String("published_unverified")) ++unverified;
        if (row.uniqueFilename && isPublishedExportOutcome(row.outcome)) ++collisions;
    }
    // The renames are split into two notices without counting one twice: with 3 renamed clips, 1
    // of them beside an earlier file, besideEarlier is 1 and collisions drops to 2. The min keeps
    // collisions from going below zero.
    const qint64 besideEarlier = std::min(summary.renamedBesideEarlierFiles, collisions);
    collisions -= besideEarlier;
    // The saved count lets exportErrorText choose the wording for clips that were saved without
    // their event details.
    for (const QString& text : summary.sidecarErrors)
        errors.append(exportErrorText(messages, text, summary.saved));

    QStringList notices;
    if (unverified > 0) notices.append(messages.exportUnverifiedNotice(unverified));
    if (timingEstimated) notices.append(messages.batchDecryptTimingWarning());
    if (collisions > 0) notices.append(messages.exportCollisionNotice(collisions));
    if (besideEarlier > 0) notices.append(messages.exportExistingNameNotice(besideEarlier));

    const QString blankLine = QStringLiteral("\n\n");
    auto joined = [&](const QStringList& parts) {
        return parts.isEmpty() ? std::nullopt : std::optional<QString>(parts.join(blankLine));
    };
    return {joined(errors), joined(notices)};
}

namespace {

// Compares cleaned absolute paths as text, without resolving symlinks. The root itself counts as
// inside.
bool isInside(const QString& folder, const QString& root) {
    const QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QString r = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    if (f == r) return true;
    // The closing slash makes the match end at a folder boundary: /media/ab does not lie in
    // /media/a. A root of "/" already ends with one and must not get a second.
    if (!r.endsWith(QLatin1Char('/'))) r += QLatin1Char('/');
    return f.startsWith(r);
}

}  // namespace

QCoro::Task<std::optional<QString>> exportDestinationRefusal(QString folder,
                                                             DestinationOnSourceCheck onSourceCheck,
                                                             const AppLocalizations& messages,
                                                             Project project) {
    // A mounted drive's imagePath is a folder, so comparing paths decides and onSourceCheck is not
    // called.
    if (project.source == ProjectSource::mountedDrive) {
        if (isInside(folder, project.imagePath))
            co_return messages.decryptOutputOnSourceDrive(project.imagePath);
        co_return std::nullopt;
    }
    if (project.source != ProjectSource::rawDevice) co_return std::nullopt;
    // Starts as true so that a check failing with a std::exception refuses the folder: only a
    // completed check that answers false lets it through.
    bool onSource = true;
    try {
        onSource = co_await onSourceCheck(project.imagePath, folder);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("export destination check failed; refusing the folder: ") +
                                  errorText(error);
    }
    if (onSource) co_return messages.exportDestinationOnSourceDrive();
    co_return std::nullopt;
}
