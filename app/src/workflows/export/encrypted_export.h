#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "models/recovered_clip.h"
#include "models/tesla_token.h"
#include "services/export/chunked_export.h"
#include "services/export/export_operation.h"
#include "services/tesla/batch_decrypt_service.h"

class AppStateNotifier;
class TelemetrySink;

namespace state {
class ProviderContainer;
}

// What the encrypted part of an export shows; each is replaceable so the logic runs without widgets.
struct EncryptedExportDialogs {
    // The screen that started the export is still there.
    std::function<bool()> mounted;
    // A message with a Close button; not waited for.
    std::function<void(QString message, std::optional<QString> title,
                       std::shared_ptr<MixedExportProgress> progress)>
        showMessage;
    // "local", "login" or none when the user backed out.
    std::function<QCoro::Task<std::optional<QString>>(qint64 savable, qint64 locked)> chooseKeys;
    // Completes when the sign-in dialog has closed.
    std::function<QCoro::Task<void>()> signIn;
    // Opens the progress dialog, whose cancel asks the decrypt to stop, and hands back what closes it.
    std::function<std::function<void()>(std::shared_ptr<MixedExportProgress> progress, QString projectId,
                                        std::function<void()> cancel)>
        openProgress;
};

// How the encrypted part reaches the core and the account; native() reaches the real ones.
struct EncryptedExportServices {
    std::function<QCoro::Task<core_bridge::SelectedKeyReadiness>(QString projectId, QString imagePath,
                                                                 QStringList ids, QString operationId)>
        readiness;
    std::function<QCoro::Task<core_bridge::BatchDecryptResult>(
        QStringList ids, QString imagePath, std::function<void(const DecryptOutcomes&)> onProgress,
        std::shared_ptr<ExportOperation> operation, QString destination, QString projectId,
        QStringList selectionIds, std::optional<QString> token)>
        decrypt;
    std::function<std::optional<TeslaToken>()> validToken;
    std::function<QCoro::Task<void>(std::optional<TeslaToken>)> rejectCredential;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> reload;
    // The reloaded clips have reached the application state.
    std::function<void(QString projectId)> clipsReloaded;
    // Run once the decrypt has ended, whatever its outcome.
    std::function<void(QString projectId)> afterDecrypt;
    std::shared_ptr<TelemetrySink> telemetry;

    static EncryptedExportServices native(state::ProviderContainer& container);
};

// Decrypts the selected encrypted clips whose keys can be had now; true when the plain clips may follow.
QCoro::Task<bool> decryptAndExportSelection(AppStateNotifier& appState, EncryptedExportServices services,
                                            EncryptedExportDialogs dialogs, QString projectId,
                                            QString imagePath, QString destination, QStringList encryptedIds,
                                            std::shared_ptr<MixedExportProgress> progress,
                                            std::shared_ptr<ExportOperation> operation,
                                            std::function<bool()> isCurrent);

// The summary's title and message of a finished decrypt, before the deferred clips are added.
std::pair<std::optional<QString>, QString> decryptSummary(const AppLocalizations& messages,
                                                          const core_bridge::BatchDecryptResult& result,
                                                          qint64 deferred);
