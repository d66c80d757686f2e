/*
 * Turns clips into JPEG thumbnails chunk by chunk, has the core store them, and reads stored ones
 * back. A batch decodes a chunk, retries while the core is busy, tries to persist the images and
 * then delivers them through callbacks. A shared generation number and a cancel flag tell a batch
 * around its waits whether it may go on, so a newer batch or cancelGeneration makes an older one
 * stop at its next check. A clip ends as an image, as a failure delivered without one, or as
 * deferred and missing from the results. Loading asks the database first and the per-project
 * folder after it.
 */
#include "services/clips/thumbnail_service.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/application/app_paths.h"
#include "services/native_bridge/native_errors.h"
#include "services/projects/project_registry_files.h"

namespace {

// These texts describe passing conditions rather than a broken clip, so the batch defers such rows
// instead of delivering a failure.
bool isDeferredText(const QString& text) {
    return text.contains(QLatin1String("layout resolution is pending")) || isMediaAdmissionBusyError(text) ||
           isScanCancelledError(text);
}

// The order of the tests matters: a save error hides whatever the label fields say, and
// label_refused is left for a label that was attempted and gave neither an error nor a value.
QString persistRow(const core_bridge::ThumbnailPersistOutcome& o) {
    if (!o.attempted) return QStringLiteral("not_attempted");
    if (o.saveError) return QStringLiteral("save_error");
    if (!o.labelAttempted) return QStringLiteral("saved_unlabelled");
    if (o.labelError) return QStringLiteral("label_error");
    if (o.labelValue) return QStringLiteral("labelled");
    return QStringLiteral("label_refused");
}

}  // namespace

// Replaces each character outside ASCII letters, digits and "-" by "_", so no dot or path
// separator from the id reaches the file system: "a/b.1" becomes "a_b_1.jpg".
QString thumbnailCacheFileName(const QString& clipId) {
    QString name = clipId;
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        const bool keep =
            (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-';
        if (!keep) c = QLatin1Char('_');
    }
    return name + QStringLiteral(".jpg");
}

ThumbnailService& ThumbnailService::instance() {
    static ThumbnailService service;
    return service;
}

// Stops work at two levels: the operations are told to cancel in the core, and the flag and the
// new generation make a suspended batch leave at its next check. It does not wait for either.
void ThumbnailService::cancelGeneration() {
    if (_activeDecodeOperation) _activeDecodeOperation->cancel();
    for (const auto& operation : std::as_const(_persistOperations)) operation->cancel();
    _cancelled = true;
    ++_generation;
    qDebug().noquote() << "ThumbnailService: Cancellation requested";
}

QCoro::Task<ThumbnailResults> ThumbnailService::generateAndSaveThumbnailsBatch(
    QList<RecoveredClip> clips, QString imagePath, std::function<bool()> isCurrent,
    ThumbnailCallbacks callbacks, QString projectId) {
    auto cycle = _observation->begin(clips.size());
    ThumbnailResults results;
    // Returns before the generation is touched, so an empty request leaves a running batch alone.
    if (clips.isEmpty()) {
        if (cycle) cycle->finish(false, false);
        co_return results;
    }
    if (_activeDecodeOperation) _activeDecodeOperation->cancel();
    // The new number makes earlier batches stale. Clearing the flag on the next line cannot revive
    // a cancelled one, since its own number no longer matches.
    const quint64 generation = ++_generation;
    _cancelled = false;

    bool cancelledOrStale = false;
    // Beyond answering, this latches cancelledOrStale, which later goes into the cycle's finish.
    // isCurrent is the caller's own test and is asked only when flag and generation still agree.
    auto current = [&]() -> bool {
        const bool ok = !_cancelled && _generation == generation && isCurrent();
        if (!ok) cancelledOrStale = true;
        return ok;
    };
    auto runCallback = [&](const std::function<void()>& fn) {
        if (cycle) {
            cycle->callback(fn);
        } else {
            fn();
        }
    };
    // Takes a function that makes the task, not the task itself, so that an observed cycle can
    // start and await the call under its stage name. Without a cycle the task is returned as it
    // is.
    auto counted = [&](const QString& stage, auto call) {
        using T = typename decltype(call())::value_type;
        if (cycle) return cycle->awaitCall<T>(stage, call);
        return call();
    };

    const bool scoped = projectId.startsWith(QLatin1String("@scope-"));
    const qint64 total = clips.size();
    qint64 processed = 0, success = 0, failed = 0, deferred = 0;
    QElapsedTimer batchClock;
    batchClock.start();

    auto progress = [&] {
        if (callbacks.onProgress) runCallback([&] { callbacks.onProgress(processed, total); });
    };
    // Records the clip before telling anyone, then counts it, so the progress callback that
    // follows onClipDone already includes it. An empty value is the mark of a failure.
    auto deliver = [&](ThumbnailResults& chunkMap, const QString& id,
                       const std::optional<QByteArray>& value) {
        results.insert(id, value);
        chunkMap.insert(id, value);
        if (callbacks.onClipDone) runCallback([&] { callbacks.onClipDone(id, value); });
        ++processed;
        progress();
    };

    std::exception_ptr escaped;
    try {
        for (qsizetype start = 0; start < clips.size(); start += kChunkSize) {
            const QList<RecoveredClip> chunk = clips.mid(start, kChunkSize);
            if (!current()) {
                qDebug().noquote()
                    << QStringLiteral("ThumbnailService: [BATCH] Cancellation requested, stopping at %1/%2")
                           .arg(processed)
                           .arg(total);
                break;
            }
            QList<core_bridge::BatchThumbnailRequest> plain;
            QList<QString> encryptedIds;
            for (const auto& clip : chunk) {
                // Encrypted clips take the separate path only in a scoped project; in other
                // projects they go with the plain ones.
                if (scoped && clip.encrypted) {
                    encryptedIds.append(clip.id);
                } else {
                    // Negative values are raised to 0 before the conversion to unsigned: an offset
                    // of -1 would otherwise turn into 18446744073709551615.
                    plain.append({clip.id, quint64(std::max<qint64>(clip.diskOffset, 0)),
                                  quint64(std::max<qint64>(clip.size, 0))});
                }
            }
            // Taken once per chunk, so the retry budget covers all attempts at it together and not
            // each attempt anew.
            const auto chunkStart = _clock->monotonic();
            // Deferred clips count towards progress, so the total is still reached, but they get
            // no result entry and no onClipDone. Progress is reported once for the whole chunk.
            auto deferChunk = [&] {
                deferred += chunk.size();
                processed += chunk.size();
                progress();
            };
            QList<core_bridge::BatchThumbnailResult> rows;
            bool stop = false, chunkDone = false;
            while (true) {
                if (!current()) {
                    stop = true;
                    break;
                }
                // The exception is carried out of the handler because C++ does not allow co_await
                // inside a catch block, and the retry below has to sleep.
                std::exception_ptr callError;
                // A retry repeats both calls. When the chunk has no plain clips nothing else
                // empties the list, and the encrypted rows would be appended to those of the last
                // attempt.
                rows.clear();
                try {
                    if (!plain.isEmpty()) {
                        rows = co_await counted(QStringLiteral("plain_bridge"), [&] {
                            return core_api::decodeThumbnailsBatch(core_api::SourcePath{imagePath},
                                                                   core_api::ProjectId{projectId}, plain);
                        });
                        if (cycle) {
                            cycle->returnedRows += rows.size();
                            for (const auto& r : rows) cycle->generatedJpegs += r.jpeg ? 1 : 0;
                        }
                    }
                    // The first call may have taken long; this keeps a batch that went stale
                    // meanwhile from starting the encrypted one.
                    if (!current()) {
                        stop = true;
                        break;
                    }
                    if (!encryptedIds.isEmpty()) {
                        auto operation = ExportOperation::forProject(projectId);
                        operation->start();
                        // Published so that cancelGeneration or a newer batch can cancel this
                        // decode while it is awaited here.
                        _activeDecodeOperation = operation;
                        std::exception_ptr encryptedError;
                        QList<core_bridge::BatchThumbnailResult> encryptedRows;
                        try {
                            encryptedRows = co_await counted(QStringLiteral("encrypted_bridge"), [&] {
                                return core_api::generateScopedCachedThumbnails(
                                    core_api::ProjectId{projectId}, core_api::SourcePath{imagePath},
                                    encryptedIds, core_api::OperationId{operation->id()});
                            });
                        } catch (...) {
                            // Held back until the operation has been finished and withdrawn, then
                            // thrown again so that the error handling below sees it.
                            encryptedError = std::current_exception();
                        }
                        operation->finish();
                        // A newer batch may have stored its own operation during the wait;
                        // clearing that one would put it out of reach of a cancel.
                        if (_activeDecodeOperation == operation) _activeDecodeOperation.reset();
                        if (encryptedError) std::rethrow_exception(encryptedError);
                        if (cycle) {
                            cycle->returnedRows += encryptedRows.size();
                            for (const auto& r : encryptedRows) cycle->generatedJpegs += r.jpeg ? 1 : 0;
                        }
                        rows.append(encryptedRows);
                    }
                } catch (...) {
                    callError = std::current_exception();
                }
                if (!callError) {
                    if (!current()) {
                        stop = true;
                        break;
                    }
                    // Only a chunk whose rows are all busy is tried again. With one image or one
                    // other error among them the chunk goes on, and its busy rows are deferred
                    // singly below. An empty answer must be excluded, since all_of would call it
                    // busy.
                    const bool allBusy =
                        !rows.isEmpty() && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
                            return !r.jpeg && isMediaAdmissionBusyError(r.error.value_or(QString()));
                        });
                    if (!allBusy) break;
                    if (_clock->monotonic() - chunkStart < _busyRetryBudget) {
                        co_await _clock->sleep(kBusyRetryInterval);
                        continue;
                    }
                    deferChunk();
                    chunkDone = true;
                    break;
                }
                // An error that arrives after the batch went stale is dropped here, so a cancelled
                // call is not delivered as a row of failed clips.
                if (!current()) {
                    stop = true;
                    break;
                }
                // The text decides: busy is retried until the budget is spent and then deferred, a
                // pending layout or a cancelled scan is deferred at once, and anything else fails
                // each clip of the chunk. In that last case the next chunk is still tried.
                const QString text = errorText(callError);
                if (isMediaAdmissionBusyError(text)) {
                    if (_clock->monotonic() - chunkStart < _busyRetryBudget) {
                        co_await _clock->sleep(kBusyRetryInterval);
                        continue;
                    }
                    deferChunk();
                } else if (text.contains(QLatin1String("layout resolution is pending")) ||
                           isScanCancelledError(text)) {
                    deferChunk();
                } else {
                    qDebug().noquote()
                        << QStringLiteral("ThumbnailService: [BATCH] chunk decode failed: ") + text;
                    ThumbnailResults chunkMap;
                    for (const auto& clip : chunk) {
                        deliver(chunkMap, clip.id, std::nullopt);
                        ++failed;
                    }
                    if (callbacks.onChunkDone) runCallback([&] { callbacks.onChunkDone(chunkMap); });
                }
                chunkDone = true;
                break;
            }
            if (stop) break;
            // The chunk has already been counted as deferred or failed, so nothing of it may reach
            // the persist and delivery steps.
            if (chunkDone) continue;

            QHash<QString, core_bridge::ThumbnailPersistOutcome> outcomes;
            QList<core_bridge::ThumbnailPersistRequest> persist;
            for (const auto& r : rows) {
                if (r.jpeg) persist.append({r.clipId, *r.jpeg, r.imageStamp, r.label, r.labelScore});
            }
            if (!persist.isEmpty()) {
                if (!current()) break;
                auto operation = ExportOperation::forProject(projectId);
                operation->start();
                // Kept in a set that cancelGeneration walks through. A newer batch cancels only
                // the active decode, so images already decoded can still be stored.
                _persistOperations.insert(operation);
                try {
                    const auto answered = co_await counted(QStringLiteral("persist"), [&] {
                        return core_api::persistThumbnailBatch(core_api::ProjectId{projectId}, persist,
                                                               core_api::OperationId{operation->id()});
                    });
                    for (const auto& o : answered) {
                        outcomes.insert(o.clipId, o);
                        if (cycle) cycle->countRow(persistRow(o));
                    }
                } catch (const std::exception& error) {
                    // Failing to store is only logged: the images are in memory and are delivered
                    // below all the same.
                    qDebug().noquote()
                        << QStringLiteral("ThumbnailService: persist failed for chunk: ") + errorText(error);
                }
                operation->finish();
                _persistOperations.remove(operation);
            }

            ThumbnailResults chunkMap;
            bool stopped = false;
            for (const auto& r : rows) {
                // Asked for each row because the callbacks run inside this loop and may themselves
                // cancel or start another batch.
                if (!current()) {
                    stopped = true;
                    break;
                }
                if (!r.jpeg) {
                    const QString text = r.error.value_or(QString());
                    if (isDeferredText(text)) {
                        // Counted here by hand, as deliver would record an empty result and so
                        // present the clip as failed.
                        ++processed;
                        ++deferred;
                        progress();
                        continue;
                    }
                    qDebug().noquote() << QStringLiteral("ThumbnailService: decode failed for ") + r.clipId +
                                              QStringLiteral(": ") + text;
                    ++failed;
                    deliver(chunkMap, r.clipId, std::nullopt);
                    continue;
                }
                if (auto it = outcomes.constFind(r.clipId); it != outcomes.constEnd()) {
                    // A save error is preferred to a label error in the log; neither keeps the
                    // clip from counting as a success.
                    if (const auto problem = it->saveError ? it->saveError : it->labelError) {
                        qDebug().noquote() << QStringLiteral("ThumbnailService: persist failed for ") +
                                                  r.clipId + QStringLiteral(": ") + *problem;
                    }
                }
                ++success;
                deliver(chunkMap, r.clipId, *r.jpeg);
            }
            if (stopped) break;
            // The map holds the images and failures of this chunk, without deferred clips. A batch
            // that went stale at the last row does not report the chunk.
            if (current() && callbacks.onChunkDone) runCallback([&] { callbacks.onChunkDone(chunkMap); });
        }
    } catch (...) {
        // Kept so that the cycle can be closed with the error noted before the exception goes on
        // to the caller.
        escaped = std::current_exception();
    }

    // The receipt's flag: checked once more unless the batch already saw itself stale.
    auto finishCycle = [&](bool escapedError) {
        if (!cycle) return;
        std::optional<bool> flag = cancelledOrStale;
        if (!cancelledOrStale) {
            try {
                current();
                flag = cancelledOrStale;
            } catch (...) {
                // isCurrent may throw here. The flag is then left empty, meaning undetermined, and
                // the exception does not replace the batch's own outcome.
                flag.reset();
            }
        }
        cycle->finish(flag, escapedError);
    };
    if (escaped) {
        finishCycle(true);
        std::rethrow_exception(escaped);
    }
    qDebug().noquote()
        << QStringLiteral(
               "ThumbnailService: [BATCH] Completed in %1s - Success: %2, Failed: %3, Deferred: %4")
               .arg(batchClock.elapsed() / 1000)
               .arg(success)
               .arg(failed)
               .arg(deferred);
    finishCycle(false);
    co_return results;
}

// Ids found nowhere are simply missing from the result. A database error is only logged, and with
// diskFallback the ids still missing are then looked up on disk one by one.
QCoro::Task<QHash<QString, QByteArray>> ThumbnailService::loadCachedThumbnailsBatch(QString projectId,
                                                                                    QList<QString> clipIds,
                                                                                    bool diskFallback) {
    QHash<QString, QByteArray> found;
    if (clipIds.isEmpty()) co_return found;
    try {
        const auto stored =
            co_await core_api::loadClipThumbnailsBatch(core_api::ProjectId{projectId}, clipIds);
        for (const auto& t : stored) found.insert(t.clipId, t.jpeg);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("ThumbnailService: DB batch load failed: ") + errorText(error);
    }
    if (diskFallback) {
        for (const auto& id : std::as_const(clipIds)) {
            // The database wins: an id it answered is not read from disk, even if a file exists
            // for it.
            if (found.contains(id)) continue;
            if (auto bytes = co_await loadCachedThumbnail(projectId, id)) found.insert(id, *bytes);
        }
    }
    if (!found.isEmpty()) {
        qDebug().noquote() << QStringLiteral("ThumbnailService: Loaded %1/%2 thumbnails (DB + disk)")
                                  .arg(found.size())
                                  .arg(clipIds.size());
    }
    co_return found;
}

QString ThumbnailService::_getCacheDir(const QString& projectId) const {
    // Only ids the registry itself makes name a folder: nothing that could climb out of "thumbnails".
    if (!project_registry::isValidScopedProjectId(projectId) &&
        !project_registry::isValidLegacyProjectId(projectId)) {
        throw StateError(QStringLiteral("Unsupported project ID"));
    }
    const QString dir =
        QDir(app_paths::applicationSupportDirectory()).filePath(QStringLiteral("thumbnails/") + projectId);
    // A mere look-up creates the folder as well; mkpath also succeeds when it is already there.
    QDir().mkpath(dir);
    return dir;
}

QString ThumbnailService::_getCacheFilePath(const QString& projectId, const QString& clipId) const {
    return QDir(_getCacheDir(projectId)).filePath(thumbnailCacheFileName(clipId));
}

// A missing file gives none without a log line, while one that cannot be opened is logged and
// gives none too. An existing empty file gives an empty array, which is not none.
QCoro::Task<std::optional<QByteArray>> ThumbnailService::loadCachedThumbnail(QString projectId,
                                                                             QString clipId) {
    std::optional<QByteArray> bytes;
    try {
        const QString path = _getCacheFilePath(projectId, clipId);
        QFile file(path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
            bytes = file.readAll();
        }
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("ThumbnailService: Error loading cached thumbnail: ") +
                                  errorText(error);
    }
    co_return bytes;
}
