#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "services/export/export_operation.h"
#include "state/provider.h"

enum class DecryptActivity { readingSelected, identifyingCameras, savingEventDetails };

// Running counts of one decrypt-and-export, as the export's progress shows them.
struct DecryptOutcomes {
    qint64 saved = 0;
    qint64 failed = 0;
    qint64 skipped = 0;
    DecryptActivity activity = DecryptActivity::readingSelected;
    bool operator==(const DecryptOutcomes&) const = default;
};

// The ids whose row outcome counts as a saved clip, in row order.
QStringList savedClipIds(const QList<core_bridge::ExportedRowResult>& rows);

// Decrypts and exports selected encrypted clips in one core call, polling its progress every 100 ms,
// then copies the event sidecars of the clips it saved.
class BatchDecryptService {
  public:
    QCoro::Task<core_bridge::BatchDecryptResult> decryptClips(
        QStringList clipIds, QString imagePath, std::function<void(const DecryptOutcomes&)> onProgress,
        std::shared_ptr<ExportOperation> operation, QString destination, QString projectId,
        QStringList selectionIds, std::optional<QString> token) const;

    static core_bridge::BatchDecryptResult _cancelledResult(core_bridge::BatchDecryptResult result);
};

extern const state::Provider<std::shared_ptr<const BatchDecryptService>> batchDecryptServiceProvider;
