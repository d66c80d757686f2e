/*
 * Reads project results and metadata from the core, and drives the automatic assessment that runs
 * when a project is opened. Snapshot methods map core records to one application type. For the
 * assessment, assessOpenResults claims ownership of a shared progress value,
 * finalizeDiscoveredResults consumes the core's progress stream, and its callback publishes each
 * step while that claim holds. The outcome is then sorted into completed, cancelled, deferred or a
 * rethrown busy error.
 */
#include <QDebug>
#include <memory>

#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"

ObservableValue<std::optional<AutomaticResultWork>>& automaticResultWork() {
    static ObservableValue<std::optional<AutomaticResultWork>> value;
    return value;
}

namespace {

// The assessment that currently owns automaticResultWork; decided by identity.
std::shared_ptr<int> _resultWorkOwner;

// The scoped flag picks how the counts are labelled: unscoped gives historical and never
// phasePending, while scoped gives phasePending for any phase other than "completed", an empty one
// included.
ResultSnapshot _historicalSnapshot(const core_bridge::ProjectResultSnapshot& snapshot, bool scoped = false) {
    ResultSnapshot out;
    out.recoverableCount = snapshot.recoverableCount;
    out.deletedCount = snapshot.deletedCount;
    out.totalSize = snapshot.totalSize;
    out.pendingCount = snapshot.pendingCount;
    out.historical = !scoped;
    out.phasePending = scoped && snapshot.phase != QStringLiteral("completed");
    return out;
}

}  // namespace

QCoro::Task<ResultSnapshot> NativeBridge::getResultSnapshot(QString projectId) {
    co_await _ensureInitialized();
    const auto snapshot = co_await core_api::getProjectResultSnapshot(core_api::ProjectId{projectId});
    co_return _historicalSnapshot(snapshot);
}

QCoro::Task<ResultSnapshot> NativeBridge::getScopedResultSnapshot(QString projectId, QString imagePath) {
    co_await _ensureInitialized();
    const auto snapshot = co_await core_api::getScopedProjectResultSnapshot(core_api::ProjectId{projectId},
                                                                            core_api::SourcePath{imagePath});
    co_return _historicalSnapshot(snapshot, true);
}

QCoro::Task<ResultSnapshot> NativeBridge::getScopedRawHistoricalResultSnapshot(QString projectId) {
    co_await _ensureInitialized();
    const auto history = co_await core_api::getScopedRawHistoricalSnapshot(core_api::ProjectId{projectId});
    if (history.needsSourceWork)
        throw StateError(QStringLiteral("Historical snapshot cannot admit source work"));
    co_return _historicalSnapshot(history.snapshot, true);
}

QCoro::Task<std::optional<QString>> NativeBridge::getResultPhaseStatus(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::getProjectResultPhaseStatus(core_api::ProjectId{projectId});
}

QCoro::Task<QString> NativeBridge::getScopedRecoveryIntent(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::getScopedRecoveryIntent(core_api::ProjectId{projectId});
}

QCoro::Task<QString> NativeBridge::createScopedRecoveryProject(QString intent, QString name,
                                                               std::optional<QString> selectionAuthority,
                                                               QString sourcePath, QString kind) {
    co_await _ensureInitialized();
    co_return co_await core_api::createScopedRecoveryProject(name, core_api::SourcePath{sourcePath}, intent,
                                                             kind, selectionAuthority);
}

QCoro::Task<bool> NativeBridge::reconcileRawProjectLayouts(QString imagePath, QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::reconcileRawProjectLayouts(core_api::SourcePath{imagePath},
                                                            core_api::ProjectId{projectId});
}

QCoro::Task<std::optional<core_bridge::ProjectMetadataTrust>> NativeBridge::projectMetadataTrust(
    QString projectId) {
    // Answers none instead of starting the core, so this optional lookup never triggers an
    // initialisation.
    if (!_initialized) co_return std::nullopt;
    std::optional<core_bridge::ProjectMetadataTrust> trust;
    try {
        // Trust information is optional to callers, so a failed lookup is logged and reported as
        // none.
        trust = co_await core_api::projectMetadataTrust(core_api::ProjectId{projectId});
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("metadata trust unavailable for ") + projectId +
                                  QStringLiteral(": ") + errorText(error);
    }
    co_return trust;
}

QCoro::Task<void> NativeBridge::finalizeDiscoveredResults(
    QString projectId, std::function<void(qint64, qint64, qint64)> onProgress,
    std::function<bool()> cancelled) {
    co_await _ensureInitialized();
    // Checked after the initialisation wait and before the stream opens, so work cancelled by then
    // never begins in the core.
    if (cancelled && cancelled()) throw StateError(QStringLiteral("scan cancelled"));
    auto stream = core_api::automaticallySalvageResultsProgress(core_api::ProjectId{projectId});
    std::exception_ptr failure;
    try {
        // The loop ends when the stream yields an empty item, which is the normal finish.
        while (auto item = co_await stream->next()) {
            if (item->error) {
                // Cancellation gets one fixed message whatever wording the core used; other errors
                // keep their own text.
                if (isScanCancelledError(*item->error)) throw StateError(QStringLiteral("scan cancelled"));
                throw StateError(*item->error);
            }
            // Skipped items carry no progress to report, but the stream is still read on.
            if (item->skipped) continue;
            onProgress(item->phase, item->done, item->total);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An error item or a throwing callback leaves the loop early, and the stream is then cancelled
    // before the failure goes on to the caller.
    if (!stream->isEnded()) stream->cancel();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<OpenResultAssessment> NativeBridge::assessOpenResults(QString projectId,
                                                                  std::function<bool()> cancelled,
                                                                  qint64 visit) {
    if (cancelled()) co_return OpenResultAssessment::cancelled;
    // Only the pointer's identity matters, not the number in it. A later assessment stores its own
    // token and thereby takes over the shared progress.
    auto token = std::make_shared<int>(0);
    _resultWorkOwner = token;
    auto cancelRequested = std::make_shared<bool>(false);
    auto releaseOwnership = [token] {
        // An assessment that has been overtaken must not clear the progress its successor is
        // showing.
        if (_resultWorkOwner == token) {
            automaticResultWork().set(std::nullopt);
            _resultWorkOwner.reset();
        }
    };
    auto onProgress = [this, token, cancelled, cancelRequested, projectId, visit](qint64, qint64 done,
                                                                                  qint64 total) {
        // Late progress from an overtaken assessment is dropped, along with any cancel request it
        // would have made.
        if (_resultWorkOwner != token) return;
        if (cancelled()) {
            // Progress may arrive many times after a cancel, but the core is asked to stop only
            // once. The flag is shared because copies of this callback must see the same value.
            if (!*cancelRequested) {
                *cancelRequested = true;
                // The callback is synchronous and cannot await, so the request runs on its own;
                // the stream then ends in its own time.
                async::fireAndForget(cancelScan(projectId), QStringLiteral("cancelScan"));
            }
            return;
        }
        automaticResultWork().set(AutomaticResultWork{projectId, done, total, visit});
    };
    std::exception_ptr failure;
    try {
        co_await finalizeDiscoveredResults(projectId, onProgress, cancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        releaseOwnership();
        // Asked again after a normal end, because a cancel may have come too late to stop the
        // work.
        co_return cancelled() ? OpenResultAssessment::cancelled : OpenResultAssessment::completed;
    }
    // Tested before the busy and deferred cases, so once the caller has cancelled, whatever error
    // follows counts as cancelled.
    if (cancelled() || isScanCancelledError(failure) || isOperationCancelledError(failure)) {
        releaseOwnership();
        co_return OpenResultAssessment::cancelled;
    }
    // A busy project is the one failure passed to the caller; progress is released first, so no
    // stale value stays visible.
    if (isProjectBusyError(failure)) {
        releaseOwnership();
        std::rethrow_exception(failure);
    }
    // Any other failure is logged and answered as deferred, so it does not reach the caller as an
    // exception.
    qDebug().noquote() << QStringLiteral("Project result assessment deferred: ") + errorText(failure);
    releaseOwnership();
    co_return OpenResultAssessment::deferred;
}
