#include "services/tesla/batch_decrypt_service.h"

#include <QDebug>
#include <QSet>

#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_bridge.h"

const state::Provider<std::shared_ptr<const BatchDecryptService>> batchDecryptServiceProvider(
    QStringLiteral("batchDecryptService"), [](state::Ref&) -> std::shared_ptr<const BatchDecryptService> {
        static const auto service = std::make_shared<const BatchDecryptService>();
        return service;
    });

QStringList savedClipIds(const QList<core_bridge::ExportedRowResult>& rows) {
    static const QSet<QString> saved = {QStringLiteral("published"), QStringLiteral("published_unverified"),
                                        QStringLiteral("authentic_partial"), QStringLiteral("repaired"),
                                        QStringLiteral("repaired_timing_estimated")};
    QStringList ids;
    for (const auto& row : rows)
        if (saved.contains(row.outcome)) ids << row.clipId;
    return ids;
}

core_bridge::BatchDecryptResult BatchDecryptService::_cancelledResult(
    core_bridge::BatchDecryptResult result) {
    result.stopped = true;
    result.stopError = QStringLiteral("operation cancelled");
    return result;
}

namespace {

// One call's polling state, shared with the timer's ticks.
struct DecryptPoll {
    bool running = true;
    bool inFlight = false;
};

QCoro::Task<void> pollOnce(std::shared_ptr<DecryptPoll> poll, QString operationId, QString projectId,
                           std::function<void(const DecryptOutcomes&)> onProgress) {
    if (poll->inFlight || !poll->running) co_return;
    poll->inFlight = true;
    try {
        const auto progress = co_await core_api::getDecryptExportProgress(core_api::ProjectId(projectId),
                                                                          core_api::OperationId(operationId));
        if (poll->running && progress && onProgress)
            onProgress({progress->saved, progress->failed, progress->skipped,
                        progress->activity == core_bridge::DecryptExportActivity::identifyingCameras
                            ? DecryptActivity::identifyingCameras
                            : DecryptActivity::readingSelected});
    } catch (...) {
    }
    poll->inFlight = false;
}

bool savedCleanly(const core_bridge::BatchDecryptResult& r) {
    return r.saved > 0 && !r.stopped.value_or(false) && !r.stopError;
}

}  // namespace

QCoro::Task<core_bridge::BatchDecryptResult> BatchDecryptService::decryptClips(
    QStringList clipIds, QString imagePath, std::function<void(const DecryptOutcomes&)> onProgress,
    std::shared_ptr<ExportOperation> operation, QString destination, QString projectId,
    QStringList selectionIds, std::optional<QString> token) const {
    co_await NativeBridge::instance()._ensureInitialized();
    const bool owns = !operation->isStarted();
    operation->start();
    const QString operationId = operation->id();
    auto poll = std::make_shared<DecryptPoll>();
    auto clock = async::Clock::system();
    auto timer =
        clock->startPeriodic(std::chrono::milliseconds(100), [poll, operationId, projectId, onProgress] {
            async::fireAndForget(pollOnce(poll, operationId, projectId, onProgress),
                                 QStringLiteral("Decrypt progress"));
        });
    auto stop = [&] {
        poll->running = false;
        timer->stop();
    };
    core_bridge::BatchDecryptResult result;
    std::exception_ptr failure;
    try {
        // Keys skipped after a passing key-service failure are asked for again by this attempt.
        try {
            co_await core_api::resetTransientFekSkips();
        } catch (...) {
        }
        result = co_await core_api::decryptClipsWithProgress(
            token, core_api::ProjectId(projectId), clipIds, core_api::SourcePath(imagePath), destination,
            core_api::OperationId(operationId), selectionIds);
        stop();
        if (operation->isCancelled()) result = _cancelledResult(result);
        auto report = [&](DecryptActivity activity) {
            if (onProgress) onProgress({result.saved, result.failed, result.skipped, activity});
        };
        if (savedCleanly(result)) {
            report(DecryptActivity::savingEventDetails);
            if (!operation->isCancelled()) {
                try {
                    co_await core_api::recoverSelectedEventSidecarsChecked(
                        core_api::ProjectId(projectId), core_api::SourcePath(imagePath), destination,
                        savedClipIds(result.rows), core_api::OperationId(operationId));
                } catch (...) {
                    const QString error = errorText(std::current_exception());
                    qDebug().noquote()
                        << QStringLiteral("events.json sidecar recovery failed (non-fatal): ") + error;
                    result.errors.append(error);
                }
            }
        }
        if (operation->isCancelled()) result = _cancelledResult(result);
        report(savedCleanly(result) ? DecryptActivity::savingEventDetails : DecryptActivity::readingSelected);
    } catch (...) {
        failure = std::current_exception();
    }
    stop();
    if (owns) operation->finish();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}
