#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core_records.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "services/export/export_operation.h"

class AppLocalizations;

enum class ExportActivity { readingSelected, identifyingCameras, savingEventDetails };

struct ExportOutcomes {
    qint64 saved = 0;
    qint64 failed = 0;
    qint64 skipped = 0;
    ExportActivity activity = ExportActivity::readingSelected;

    qint64 processed() const { return saved + failed + skipped; }
    bool operator==(const ExportOutcomes&) const = default;
};

// The progress of one export whose encrypted and plain clips report into the same place.
class MixedExportProgress : public QObject {
    Q_OBJECT
  public:
    MixedExportProgress(qint64 encryptedCount, qint64 plainCount, QStringList clipIds,
                        QObject* parent = nullptr);

    qint64 encryptedCount() const { return _encryptedCount; }
    qint64 plainCount() const { return _plainCount; }
    const QStringList& clipIds() const { return _clipIds; }
    const ExportOutcomes& encrypted() const { return _encrypted; }
    const ExportOutcomes& plain() const { return _plain; }
    ExportActivity activity() const { return _activity; }
    qint64 processed() const { return _encrypted.processed() + _plain.processed(); }
    qint64 saved() const { return _encrypted.saved + _plain.saved; }

    void updateEncrypted(const ExportOutcomes& outcomes);
    void updatePlain(const ExportOutcomes& outcomes);

  signals:
    void changed();

  private:
    qint64 _encryptedCount;
    qint64 _plainCount;
    QStringList _clipIds;
    ExportOutcomes _encrypted;
    ExportOutcomes _plain;
    ExportActivity _activity = ExportActivity::readingSelected;
};

struct ChunkedRecoverySummary {
    qint64 saved = 0;
    qint64 failed = 0;
    qint64 skipped = 0;
    QList<core_bridge::FailedRecovery> failures;
    QList<core_bridge::RecoveryRowResult> rows;
    QStringList sidecarErrors;
    // Saved clips renamed because a file of their name was in the folder before this export (not another
    // clip of it).
    qint64 renamedBesideEarlierFiles = 0;
};

inline constexpr qsizetype kExportChunkSize = 20;

using RecoverChunk = std::function<QCoro::Task<core_bridge::BatchRecoveryResult>(QList<RecoveredClip>)>;

// Exports the clips 20 at a time, checking for cancellation before each chunk. Starts the operation and,
// when it started it, finishes it on every way out.
QCoro::Task<ChunkedRecoverySummary> runChunkedRecovery(QList<RecoveredClip> clips,
                                                       std::function<bool()> isCancelled,
                                                       std::function<void(const ExportOutcomes&)> onOutcomes,
                                                       std::function<void(qint64, qint64)> onProgress,
                                                       std::shared_ptr<ExportOperation> operation,
                                                       RecoverChunk recoverChunk);

// Copies the saved clips' event details; a failure becomes a text of the summary, never an error.
QCoro::Task<ChunkedRecoverySummary> runRecoverySidecarPhase(bool cancelled,
                                                            std::function<QCoro::Task<void>()> sidecarStep,
                                                            ChunkedRecoverySummary summary);

bool isPublishedExportOutcome(const QString& outcome);
// The ids, in order, of the (clip id, outcome) pairs whose clip was saved.
QStringList successfulExportClipIds(const QList<std::pair<QString, QString>>& outcomes);

// The completion's error text and notice text, each none when there is nothing to say.
std::pair<std::optional<QString>, std::optional<QString>> recoveryCompletionMessage(
    const AppLocalizations& messages, const ChunkedRecoverySummary& summary);

using DestinationOnSourceCheck = std::function<QCoro::Task<bool>(QString sourcePath, QString folder)>;

// Why the folder cannot receive the project's clips, or none.
QCoro::Task<std::optional<QString>> exportDestinationRefusal(QString folder,
                                                             DestinationOnSourceCheck onSourceCheck,
                                                             const AppLocalizations& messages,
                                                             Project project);
