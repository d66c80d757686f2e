#include "workflows/export/selected_export.h"

#include <QDebug>
#include <QPointer>
#include <algorithm>
#include <exception>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "state/provider_scope.h"
#include "workflows/scans/thumbnail_passes.h"

SelectedExportServices SelectedExportServices::native(AppStateNotifier& appState) {
    return native(appState, state::ProviderScope::root());
}

SelectedExportServices SelectedExportServices::native(AppStateNotifier& appState,
                                                      state::ProviderContainer& container) {
    SelectedExportServices s;
    s.newOperation = [](QString projectId) { return NativeBridge::instance().newExportOperation(projectId); };
    s.destinationOnSource = [](QString source, QString folder) {
        return NativeBridge::instance().exportDestinationOnSource(source, folder);
    };
    s.metadataTrust = [](QString projectId) -> QCoro::Task<std::optional<core_bridge::MetadataTrustState>> {
        const auto trust = co_await NativeBridge::instance().projectMetadataTrust(projectId);
        if (!trust) co_return std::nullopt;
        co_return trust->state;
    };
    s.afterBatch = [&appState](QString projectId, QString imagePath) {
        return refreshClipFactsFromDatabase(projectId, appState, imagePath);
    };
    s.encryptedStep = [&appState, &container](
                          QString projectId, QString imagePath, QString destination, QStringList encryptedIds,
                          std::shared_ptr<MixedExportProgress> progress,
                          std::shared_ptr<ExportOperation> operation, std::function<bool()> isCurrent,
                          EncryptedExportDialogs dialogs) {
        return decryptAndExportSelection(appState, EncryptedExportServices::native(container),
                                         std::move(dialogs), std::move(projectId), std::move(imagePath),
                                         std::move(destination), std::move(encryptedIds), std::move(progress),
                                         std::move(operation), std::move(isCurrent));
    };
    return s;
}

namespace {

// The encrypted clips were not saved when no step for them exists.
QCoro::Task<bool> skipEncrypted(QStringList ids, std::shared_ptr<MixedExportProgress> progress) {
    progress->updateEncrypted(ExportOutcomes{0, 0, ids.size()});
    co_return true;
}

}  // namespace

QCoro::Task<void> recoverSelectedClips(AppStateNotifier& appState, QList<RecoveredClip> visible,
                                       SelectedExportUi ui, SelectedExportServices services,
                                       std::function<bool()> ownerCurrent) {
    const AppState state = appState.state();
    // Saved results of a drive not checked during this visit may not be read.
    if (state.previewAvailability == PreviewAvailability::historicalUnchecked) co_return;
    if (!state.selectedProject) co_return;
    const Project project = *state.selectedProject;
    const qint64 generation = appState.sessionGeneration();
    const QSet<QString> selection = state.selectedClipIds;
    auto isCurrent = [&appState, ui, ownerCurrent, generation, projectId = project.id, selection] {
        if (ui.mounted && !ui.mounted()) return false;
        if (ownerCurrent && !ownerCurrent()) return false;
        if (!appState.isCurrentSession(generation, projectId)) return false;
        const QSet<QString>& now = appState.state().selectedClipIds;
        return now.size() == selection.size() &&
               std::all_of(selection.begin(), selection.end(),
                           [&](const QString& id) { return now.contains(id); });
    };
    if (!isCurrent()) co_return;

    QList<RecoveredClip> clips;
    for (const RecoveredClip& clip : visible)
        if (selection.contains(clip.id)) clips.append(clip);
    if (clips.isEmpty() || !isCurrent()) co_return;

    const AppLocalizations& messages = AppLocalizations::of();
    // The banner says a different drive blocks every export; the folder is not even asked for.
    if (services.metadataTrust) {
        const auto trust = co_await services.metadataTrust(project.id);
        if (!isCurrent()) co_return;
        if (trust == core_bridge::MetadataTrustState::differentVolume) {
            co_await ui.showMessage(messages.metadataTrustBannerDifferentDrive());
            co_return;
        }
    }

    const std::optional<QString> folder = co_await ui.chooseFolder();
    if (!folder || folder->isEmpty() || !isCurrent()) co_return;
    const std::optional<QString> refusal =
        co_await exportDestinationRefusal(*folder, services.destinationOnSource, messages, project);
    if (!isCurrent()) co_return;
    if (refusal) {
        co_await ui.showMessage(*refusal);
        co_return;
    }

    QStringList encryptedIds;
    QList<RecoveredClip> plain;
    QStringList allIds;
    for (const RecoveredClip& clip : clips) {
        allIds.append(clip.id);
        if (clip.encrypted)
            encryptedIds.append(clip.id);
        else
            plain.append(clip);
    }
    auto progress = std::make_shared<MixedExportProgress>(encryptedIds.size(), plain.size(), allIds);
    if (!isCurrent()) co_return;

    const std::shared_ptr<ExportOperation> operation = services.newOperation(project.id);
    std::exception_ptr failure;
    try {
        operation->start();
        bool goOn = true;
        if (!encryptedIds.isEmpty()) {
            // Not a conditional over two awaits: GCC 12 runs both arms of one.
            if (services.encryptedStep) {
                auto step = services.encryptedStep(project.id, project.imagePath, *folder, encryptedIds,
                                                   progress, operation, isCurrent, ui.encrypted);
                goOn = co_await step;
            } else {
                auto skipping = skipEncrypted(encryptedIds, progress);
                goOn = co_await skipping;
            }
            goOn = goOn && isCurrent();
        }
        if (goOn && !plain.isEmpty() && isCurrent()) {
            PlainExportRequest request{plain,      progress,  project.imagePath, *folder,
                                       project.id, operation, isCurrent,         {}};
            auto after = services.afterBatch;
            request.onFinished = [after, isCurrent, projectId = project.id,
                                  imagePath = project.imagePath]() -> QCoro::Task<void> {
                if (after && isCurrent()) co_await after(projectId, imagePath);
            };
            co_await ui.showProgress(std::move(request));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    operation->finish();
    if (failure) std::rethrow_exception(failure);
}

RecoveryProgressRun::RecoveryProgressRun(PlainExportRequest request, BatchExport batch,
                                         std::function<void(QString)> cancelDriveWait,
                                         std::shared_ptr<TelemetrySink> telemetry, QObject* parent)
    : QObject(parent),
      _request(std::move(request)),
      _batch(std::move(batch)),
      _cancelDriveWait(std::move(cancelDriveWait)),
      _telemetry(std::move(telemetry)) {
    if (!_request.clips.isEmpty()) _currentFile = _request.clips.first().safeFilename();
}

QCoro::Task<void> RecoveryProgressRun::start(const AppLocalizations& messages) {
    if (_startedOnce) co_return;
    _startedOnce = true;
    if (_request.isCurrent && !_request.isCurrent()) {
        // Nothing ran; the dialog closes and the export finishes its operation.
        _cancelled = true;
        _completed = true;
        emit changed();
        emit closeRequested();
        co_return;
    }
    const qint64 count = clipCount();
    qDebug().noquote() << QStringLiteral("RecoveryDialog: Starting recovery of ") + QString::number(count) +
                              QStringLiteral(" clips to ") + _request.destination;
    QPointer<RecoveryProgressRun> self(this);
    auto isCancelled = [self] {
        return !self || self->_cancelled || (self->_request.isCurrent && !self->_request.isCurrent());
    };
    std::weak_ptr<MixedExportProgress> weakProgress = _request.progress;
    auto onOutcomes = [weakProgress](const ExportOutcomes& outcomes) {
        if (auto p = weakProgress.lock()) p->updatePlain(outcomes);
    };
    auto onProgress = [self, count](qint64 done, qint64) {
        if (!self || count == 0) return;
        self->_processed = std::clamp<qint64>(done, 0, count);
        self->_currentFile = self->_request.clips.at(std::clamp<qint64>(done, 0, count - 1)).safeFilename();
        emit self->changed();
    };
    const PlainExportRequest request = _request;
    std::optional<ChunkedRecoverySummary> summary;
    std::exception_ptr failure;
    try {
        summary =
            co_await _batch(request.clips, request.destination, request.imagePath, isCancelled, onOutcomes,
                            onProgress, request.operation, request.projectId, request.progress->clipIds());
    } catch (...) {
        failure = std::current_exception();
    }
    if (summary) {
        const RecoveryDims dims = RecoveryDims::from(summary->failed, summary->saved);
        if (self && _telemetry)
            async::fireAndForget(_telemetry->recoveryBatch(dims.failed, dims.saved),
                                 QStringLiteral("recoveryBatch"));
    } else {
        const QString text = async::describeException(failure);
        qDebug().noquote() << QStringLiteral("FAILED: batch recovery error: ") + text;
        if (self) {
            _successCount = request.progress->plain().saved;
            _failCount = request.progress->plain().failed;
            _skippedCount = request.progress->plain().skipped;
            _cancelled = _cancelled || isScanCancelledError(text) || isOperationCancelledError(text);
            // A stop is said by the stop's own words, not as a failure to save.
            if (!_cancelled)
                _errorMessage =
                    messages.clipsGridSaveError(request.destination, exportErrorText(messages, text));
            _completed = true;
            emit changed();
        }
    }
    if (request.onFinished) co_await request.onFinished();
    if (!summary || !self) co_return;
    _successCount = summary->saved;
    _failCount = summary->failed;
    _skippedCount = summary->skipped;
    // Saved as read, with zeros where the drive failed, or only the part that plays.
    _partialCount = std::count_if(summary->rows.begin(), summary->rows.end(), [](const auto& row) {
        return row.outcome == QLatin1String("authentic_partial");
    });
    std::tie(_errorMessage, _notice) = recoveryCompletionMessage(messages, *summary);
    _completed = true;
    qDebug().noquote() << QStringLiteral("RecoveryDialog: Recovery complete. Success: ") +
                              QString::number(summary->saved) + QStringLiteral(", Failed: ") +
                              QString::number(summary->failed);
    emit changed();
}

void RecoveryProgressRun::cancel() {
    if (_completed) return;
    _cancelled = true;
    emit changed();
    if (_request.operation) _request.operation->cancel();
    if (_cancelDriveWait) _cancelDriveWait(_request.projectId);
}

void RecoveryProgressRun::noticeDriveWait() {
    if (_cancelled && !_completed && _cancelDriveWait) _cancelDriveWait(_request.projectId);
}

bool RecoveryProgressRun::anySaved() const {
    return _request.progress->encrypted().saved + _successCount > 0;
}

RecoveryProgressRun::Title RecoveryProgressRun::title() const {
    if (!_completed) return Title::running;
    // A stop that kept clips is an outcome with issues: the rest was never saved.
    if (_cancelled) return anySaved() ? Title::issues : Title::pending;
    if (_partialCount > 0) return Title::issues;
    if (!_errorMessage) return _failCount == 0 ? Title::complete : Title::completeWithFailures;
    return anySaved() ? Title::issues : Title::unavailable;
}

std::optional<QString> RecoveryProgressRun::stoppedText(const AppLocalizations& m) const {
    if (!_completed || !_cancelled) return std::nullopt;
    // Of the clips it processed, as the progress lines count them; the sentence says the rest was left.
    return m.exportStoppedPending() + QStringLiteral("\n\n") +
           m.exportOutcomeCounts(_successCount, _failCount, _skippedCount);
}
