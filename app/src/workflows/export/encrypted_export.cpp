#include "workflows/export/encrypted_export.h"

#include <QDebug>
#include <exception>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/telemetry_providers.h"
#include "providers/tesla_auth_provider.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "state/provider_container.h"

EncryptedExportServices EncryptedExportServices::native(state::ProviderContainer& container) {
    EncryptedExportServices s;
    s.readiness = [](QString projectId, QString imagePath, QStringList ids, QString operationId) {
        return core_api::getSelectedKeyReadiness(core_api::ProjectId(projectId),
                                                 core_api::SourcePath(imagePath), ids,
                                                 core_api::OperationId(operationId));
    };
    const auto service = container.read(batchDecryptServiceProvider);
    s.decrypt = [service](QStringList ids, QString imagePath,
                          std::function<void(const DecryptOutcomes&)> onProgress,
                          std::shared_ptr<ExportOperation> operation, QString destination, QString projectId,
                          QStringList selectionIds, std::optional<QString> token) {
        return service->decryptClips(std::move(ids), std::move(imagePath), std::move(onProgress),
                                     std::move(operation), std::move(destination), std::move(projectId),
                                     std::move(selectionIds), std::move(token));
    };
    s.validToken = [&container] { return container.read(teslaAuthProvider).validToken(); };
    s.rejectCredential = [&container](std::optional<TeslaToken> token) {
        return state::notifierOf(container, teslaAuthProvider).rejectCredential(std::move(token));
    };
    s.reload = [](QString projectId, QString imagePath) {
        if (projectId.startsWith(QLatin1String("@scope-")))
            return NativeBridge::instance().loadScopedClipsWithThumbnails(projectId, imagePath);
        return NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(projectId);
    };
    s.clipsReloaded = [&container](QString projectId) {
        container.invalidate(encryptedUndecryptedCountProvider(projectId));
    };
    s.afterDecrypt = [&container](QString projectId) {
        container.invalidate(projectMetadataTrustProvider(projectId));
    };
    s.telemetry = container.read(telemetrySinkProvider);
    return s;
}

namespace {

ExportActivity exportActivity(DecryptActivity activity) {
    switch (activity) {
        case DecryptActivity::identifyingCameras:
            return ExportActivity::identifyingCameras;
        case DecryptActivity::savingEventDetails:
            return ExportActivity::savingEventDetails;
        case DecryptActivity::readingSelected:
            break;
    }
    return ExportActivity::readingSelected;
}

QCoro::Task<void> sendTelemetry(std::shared_ptr<TelemetrySink> sink, core_bridge::BatchDecryptResult r) {
    if (!sink) co_return;
    try {
        if (r.saved + r.failed > 0) {
            auto batch = sink->decryptBatch(r.saved + r.failed, r.keyFetches > 0, r.failed, r.saved);
            co_await batch;
        }
        if (r.keyFetches > 0) {
            auto fetch = sink->decryptFetch(r.keyFetches, r.keyFetchExtra, r.keyFetchStatus);
            co_await fetch;
        }
        if (r.saved > 0) {
            auto exported = sink->clipExported(r.saved, r.exportedExtra);
            co_await exported;
        }
    } catch (...) {
    }
}

}  // namespace

std::pair<std::optional<QString>, QString> decryptSummary(const AppLocalizations& m,
                                                          const core_bridge::BatchDecryptResult& r,
                                                          qint64 deferred) {
    const bool cancelled = r.stopped.value_or(false);
    const bool succeeded = !cancelled && !r.stopError;
    std::optional<QString> title;
    if (deferred > 0) title = m.selectedExportPendingTitle();
    if (r.failed > 0 || r.stopError || !r.errors.isEmpty())
        title = r.saved > 0 ? m.selectedExportIssuesTitle() : m.selectedExportUnavailableTitle();
    if (cancelled || r.skipped > 0)
        title = r.saved > 0 ? m.selectedExportIssuesTitle() : m.selectedExportPendingTitle();

    QString message = m.batchDecryptSummary(r.saved, r.requested);
    if (r.failed > 0 || !r.errors.isEmpty()) {
        message += QStringLiteral(" ") + m.exportOutcomeCounts(r.saved, r.failed, r.skipped);
        if (!r.errors.isEmpty())
            message += QStringLiteral("\n\n") + exportErrorText(m, r.errors.first(), r.saved);
    }
    if (!succeeded) {
        const QString lead = cancelled ? m.exportStoppedPending() : exportErrorText(m, *r.stopError);
        message = lead + QStringLiteral("\n\n") + message;
    }
    qint64 renamed = 0;
    bool estimated = false;
    for (const auto& row : r.rows) {
        if (row.uniqueFilename && isPublishedExportOutcome(row.outcome)) ++renamed;
        if (row.outcome == QLatin1String("repaired_timing_estimated")) estimated = true;
    }
    if (renamed > 0) message += QStringLiteral("\n\n") + m.exportCollisionNotice(renamed);
    if (estimated) message += QStringLiteral("\n\n") + m.batchDecryptTimingWarning();
    return {title, message};
}

QCoro::Task<bool> decryptAndExportSelection(AppStateNotifier& appState, EncryptedExportServices services,
                                            EncryptedExportDialogs dialogs, QString projectId,
                                            QString imagePath, QString destination, QStringList encryptedIds,
                                            std::shared_ptr<MixedExportProgress> progress,
                                            std::shared_ptr<ExportOperation> operation,
                                            std::function<bool()> isCurrent) {
    if (isCurrent && !isCurrent()) co_return false;
    const AppLocalizations& m = AppLocalizations::of();
    const qint64 generation = appState.sessionGeneration();
    auto mounted = [&] { return !dialogs.mounted || dialogs.mounted(); };
    auto valid = [&] {
        return mounted() && (!isCurrent || isCurrent()) && appState.isCurrentSession(generation, projectId);
    };
    auto guard = [&] { return valid() && !operation->isCancelled(); };

    core_bridge::SelectedKeyReadiness readiness;
    std::optional<QString> readinessError;
    try {
        auto asking = services.readiness(projectId, imagePath, encryptedIds, operation->id());
        readiness = co_await asking;
    } catch (...) {
        readinessError = errorText(std::current_exception());
    }
    if (readinessError) {
        if (valid())
            dialogs.showMessage(exportErrorText(m, *readinessError),
                                isOperationCancelledError(*readinessError)
                                    ? m.selectedExportPendingTitle()
                                    : m.selectedExportUnavailableTitle(),
                                {});
        co_return false;
    }
    if (!guard()) co_return false;

    if (!readiness.unavailable.isEmpty()) {
        QStringList reasons;
        for (const auto& entry : readiness.unavailable) reasons << entry.reason;
        dialogs.showMessage(reasons.join(QStringLiteral("\n")), m.selectedExportUnavailableTitle(), {});
        co_return false;
    }

    QStringList toDecrypt = encryptedIds;
    if (!readiness.needLogin.isEmpty() && !services.validToken()) {
        if (!readiness.ready.isEmpty() || progress->plainCount() > 0) {
            auto choosing = dialogs.chooseKeys(progress->plainCount() + readiness.ready.size(),
                                               readiness.needLogin.size());
            const std::optional<QString> answer = co_await choosing;
            if (!guard() || !answer) co_return false;
            if (*answer == QLatin1String("local")) toDecrypt = readiness.ready;
        }
        if (toDecrypt.size() == encryptedIds.size()) {
            auto signingIn = dialogs.signIn();
            co_await signingIn;
            if (!guard()) co_return false;
            if (!services.validToken()) {
                dialogs.showMessage(m.batchDecryptLoginRequired(), m.selectedExportPendingTitle(), {});
                co_return false;
            }
        }
    }
    if ((isCurrent && !isCurrent()) || !appState.isCurrentSession(generation, projectId) ||
        operation->isCancelled())
        co_return false;
    const std::optional<TeslaToken> token = services.validToken();
    const qint64 deferred = encryptedIds.size() - toDecrypt.size();

    if (toDecrypt.isEmpty()) {
        dialogs.showMessage(m.selectedKeysDeferred(deferred), m.selectedExportPendingTitle(), {});
        co_return true;
    }

    std::function<void()> closeProgress =
        dialogs.openProgress ? dialogs.openProgress(progress, projectId,
                                                    [weak = std::weak_ptr<ExportOperation>(operation)] {
                                                        if (auto op = weak.lock()) op->cancel();
                                                    })
                             : std::function<void()>();
    std::optional<QString> title;
    QString message;
    bool result = false;
    bool finished = false;
    if (valid() && !operation->isCancelled()) {
        finished = true;
        std::weak_ptr<MixedExportProgress> weakProgress = progress;
        auto onProgress = [weakProgress](const DecryptOutcomes& o) {
            if (auto p = weakProgress.lock())
                p->updateEncrypted({o.saved, o.failed, o.skipped, exportActivity(o.activity)});
        };
        std::optional<QString> tokenText;
        if (token) tokenText = token->jwt();
        std::optional<core_bridge::BatchDecryptResult> decrypted;
        std::optional<QString> failure;
        try {
            auto decrypting = services.decrypt(toDecrypt, imagePath, onProgress, operation, destination,
                                               projectId, progress->clipIds(), tokenText);
            decrypted = co_await decrypting;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (decrypted) {
            const core_bridge::BatchDecryptResult& r = *decrypted;
            progress->updateEncrypted({r.saved, r.failed, r.skipped, ExportActivity::readingSelected});
            result = !r.stopped.value_or(false) && !r.stopError;
            if (r.keyFetchStatus == QLatin1String("http_401") ||
                (r.stopError && isTeslaTokenExpiredError(*r.stopError))) {
                auto rejecting = services.rejectCredential(token);
                co_await rejecting;
            }
            async::fireAndForget(sendTelemetry(services.telemetry, r), QStringLiteral("decrypt telemetry"));
            std::tie(title, message) = decryptSummary(m, r, deferred);
            if (valid() && services.reload) {
                try {
                    auto reloading = services.reload(projectId, imagePath);
                    const QList<RecoveredClip> clips = co_await reloading;
                    if (valid()) {
                        appState.setRecoveredClips(clips);
                        if (services.clipsReloaded) services.clipsReloaded(projectId);
                    }
                } catch (...) {
                    qDebug().noquote() << QStringLiteral("reload after decrypt failed: ") +
                                              errorText(std::current_exception());
                }
            }
        } else {
            message = exportErrorText(m, *failure);
            const bool cancelled = isScanCancelledError(*failure) || isOperationCancelledError(*failure);
            title = cancelled ? m.selectedExportPendingTitle() : m.selectedExportUnavailableTitle();
            result = !cancelled;
            if (isTeslaTokenExpiredError(*failure) || isTeslaTokenExpiredError(message)) {
                auto rejecting = services.rejectCredential(token);
                co_await rejecting;
            }
        }
    }
    if (valid() && services.afterDecrypt) services.afterDecrypt(projectId);
    if (closeProgress) closeProgress();
    if (!finished || !valid()) co_return false;
    if (deferred > 0) message += QStringLiteral("\n\n") + m.selectedKeysDeferred(deferred);
    dialogs.showMessage(message, title, progress);
    co_return result;
}
