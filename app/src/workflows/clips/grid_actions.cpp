#include "workflows/clips/grid_actions.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "state/provider_container.h"
#include "workflows/scans/thumbnail_passes.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

bool isScopedRawProject(const std::optional<Project>& project) {
    return project && project->isScoped() && project->source == ProjectSource::rawDevice;
}

RawPreparation::RawPreparation(std::function<void()> onCancel, QObject* parent)
    : QObject(parent), _onCancel(std::move(onCancel)) {}

std::optional<int> RawPreparation::percent() const {
    if (!_progress || _progress->second < 1) return std::nullopt;
    const qint64 done = std::clamp<qint64>(_progress->first, 0, _progress->second);
    return int(done * 100 / _progress->second);
}

void RawPreparation::setProgress(std::optional<std::pair<qint64, qint64>> progress) {
    if (_closed || progress == _progress) return;
    _progress = progress;
    emit changed();
}

void RawPreparation::cancel() {
    if (!_closed && _onCancel) _onCancel();
}

void RawPreparation::close() {
    if (_closed) return;
    _closed = true;
    emit closeRequested();
}

RawActionServices RawActionServices::native(state::ProviderContainer& container) {
    RawActionServices s;
    const auto backend = container.read(scopedRawActionBackendProvider);
    s.backend = [backend](std::function<bool()> current) {
        return backend ? *backend : NativeBridge::instance().scopedRawVisitBackend(std::move(current));
    };
    if (const auto prepare = container.read(scopedRawResultPreparationProvider)) {
        s.preparation = *prepare;
    } else {
        s.preparation = [](QString projectId, QString sourcePath) -> QCoro::Task<void> {
            co_await NativeBridge::instance().finishScopedImageResults(projectId, sourcePath);
        };
    }
    const auto proofs = container.read(scopedContentProofsProvider);
    s.proofs = proofs ? *proofs : NativeBridge::instance().scopedContentProofs();
    return s;
}

namespace {

bool isCancelledState(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ScopedRawHoldRefusal&) {
        return false;
    } catch (const StateError& e) {
        return e.message == QLatin1String("operation cancelled");
    } catch (...) {
    }
    return false;
}

}  // namespace

QCoro::Task<void> withRawAction(AppStateNotifier& appState, Project project, RawAction action, RawActionUi ui,
                                RawActionServices services, const AppLocalizations& messages) {
    const qint64 session = appState.sessionGeneration();
    const qint64 cancelGeneration = appState.cancelGeneration();
    const QSet<QString> selection = appState.state().selectedClipIds;
    auto cancelRequested = std::make_shared<bool>(false);
    auto mounted = ui.mounted;
    std::function<bool()> current = [&appState, cancelRequested, mounted, session, cancelGeneration,
                                     selection, projectId = project.id] {
        if (*cancelRequested || (mounted && !mounted())) return false;
        if (!appState.isCurrentSession(session, projectId)) return false;
        if (appState.cancelGeneration() != cancelGeneration) return false;
        const QSet<QString>& now = appState.state().selectedClipIds;
        return now.size() == selection.size() &&
               std::all_of(selection.begin(), selection.end(),
                           [&](const QString& id) { return now.contains(id); });
    };
    auto preparation = std::make_shared<RawPreparation>([cancelRequested, current] {
        if (current()) *cancelRequested = true;
    });
    std::unique_ptr<async::TimerHandle> timer;
    auto closePreparation = [&timer, preparation] {
        if (timer) timer->stop();
        preparation->close();
    };

    if (ui.showPreparing) {
        auto showing = ui.showPreparing(preparation);
        co_await showing;
    }

    std::optional<quint64> scope;
    try {
        auto beginning = services.proofs.begin(project.id);
        scope = co_await beginning;
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("content proof scope unavailable: ") + errorText(error);
    }
    auto proofs = services.proofs;
    timer =
        services.clock->startPeriodic(std::chrono::milliseconds(500), [proofs, preparation, id = project.id] {
            auto tick = [](ScopedContentProofs p, std::shared_ptr<RawPreparation> shown,
                           QString projectId) -> QCoro::Task<void> {
                try {
                    auto asking = p.progress(projectId);
                    const auto answer = co_await asking;
                    if (!shown->closed()) shown->setProgress(answer);
                } catch (const std::exception& error) {
                    qDebug().noquote()
                        << QStringLiteral("content proof progress unavailable: ") + errorText(error);
                }
            };
            async::fireAndForget(tick(proofs, preparation, id), QStringLiteral("content proof progress"));
        });

    std::exception_ptr failure;
    try {
        auto prepare = services.preparation;
        std::function<QCoro::Task<void>()> body = [prepare, current, closePreparation, action,
                                                   id = project.id,
                                                   path = project.imagePath]() -> QCoro::Task<void> {
            auto preparing = prepare(id, path);
            co_await preparing;
            if (!current()) throw StateError(QStringLiteral("operation cancelled"));
            closePreparation();
            auto acting = action(current);
            co_await acting;
        };
        const QString visitId = QStringLiteral("scoped-action-%1-%2")
                                    .arg(session)
                                    .arg(QDateTime::currentMSecsSinceEpoch() * 1000);
        auto backend = services.backend(current);
        auto visit = withScopedRawVisit<void>(std::move(backend), current, project.id, visitId,
                                              project.imagePath, std::move(body), services.clock);
        co_await visit;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isCancelledState(failure) && current()) {
        const QString text = errorText(failure);
        appState.setError(text.contains(QLatin1String("scoped_raw_reconnect_unavailable"))
                              ? messages.rawReconnectUnavailable()
                              : messages.homeScanFailed(exportErrorText(messages, text)));
    }
    closePreparation();
    timer.reset();
    if (scope) {
        try {
            auto ending = services.proofs.end(*scope);
            co_await ending;
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("content proof scope did not close: ") + errorText(error);
        }
    }
}

const state::Provider<std::optional<RecheckServices>> recheckServicesProvider(
    QStringLiteral("recheckServices"), [](state::Ref&) { return std::optional<RecheckServices>{}; });

RecheckServices RecheckServices::native(state::ProviderContainer& container) {
    if (auto replaced = container.read(recheckServicesProvider)) return *replaced;
    RecheckServices s;
    s.assess = [](QString projectId, std::function<bool()> cancelled, qint64 visit) {
        return NativeBridge::instance().assessOpenResults(std::move(projectId), std::move(cancelled), visit);
    };
    s.finishScoped = [](QString projectId, QString sourcePath) {
        return NativeBridge::instance().finishScopedImageResults(std::move(projectId), std::move(sourcePath));
    };
    s.loadScoped = [](QString projectId, QString sourcePath) {
        return NativeBridge::instance().loadScopedClipsWithThumbnails(std::move(projectId),
                                                                      std::move(sourcePath));
    };
    s.loadFromDatabase = [](QString projectId) {
        LoadClipsOptions options;
        options.allowInference = false;
        options.diskCacheFallback = false;
        return NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(std::move(projectId), options);
    };
    auto projects = state::notifierHandleOf(container, projectsProvider);
    s.publishProjectResults = [projects](QString projectId, QList<RecoveredClip> clips) {
        projects->updateProjectResults(projectId, clips);
    };
    auto settled = state::notifierHandleOf(container, assessmentSettledProvider);
    s.markAssessmentSettled = [settled](QString projectId) { settled->markSettled(projectId); };
    s.fillThumbnails = generateMissingThumbnails;
    return s;
}

bool ResultRecheck::sourceUnchecked() const {
    return _appState.state().previewAvailability == PreviewAvailability::historicalUnchecked;
}

void ResultRecheck::end() {
    if (_ui.mounted && !_ui.mounted()) return;
    _retrying = false;
    if (_ui.setRetrying) _ui.setRetrying(false);
}

QCoro::Task<void> ResultRecheck::retryPendingResults(std::optional<qint64> capturedVisit, bool rawAdmitted) {
    if (sourceUnchecked() || _retrying) co_return;
    // The screen may go while the run waits; the run keeps what it uses.
    auto self = shared_from_this();
    if (!rawAdmitted && isScopedRawProject(_appState.state().selectedProject)) {
        const Project project = *_appState.state().selectedProject;
        const qint64 visit = _appState.beginResultRetry(project.id);
        RawAction inside = [self, visit](std::function<bool()>) -> QCoro::Task<void> {
            auto again = self->retryPendingResults(visit, true);
            co_await again;
        };
        auto wrapped = _ui.withRawAction(project, std::move(inside));
        co_await wrapped;
        co_return;
    }
    const std::optional<Project> selected = _appState.state().selectedProject;
    if (!selected) co_return;
    const Project project = *selected;
    if (_services.markAssessmentSettled) _services.markAssessmentSettled(project.id);
    const qint64 visit = capturedVisit ? *capturedVisit : _appState.beginResultRetry(project.id);
    _retrying = true;
    if (_ui.setRetrying) _ui.setRetrying(true);

    auto stale = [this, visit, id = project.id] {
        return !_appState.isCurrentSession(visit, id) || _appState.openCancelledGeneration() == visit;
    };
    std::exception_ptr failure;
    try {
        std::optional<OpenResultAssessment> assessment;
        if (!project.isScoped()) {
            std::function<bool()> cancelled = stale;
            auto assessing = _services.assess(project.id, std::move(cancelled), visit);
            assessment = co_await assessing;
            if (assessment == OpenResultAssessment::cancelled) {
                end();
                co_return;
            }
        }
        if (stale()) {
            end();
            co_return;
        }
        QList<RecoveredClip> clips;
        if (project.isScoped()) {
            auto finishing = _services.finishScoped(project.id, project.imagePath);
            co_await finishing;
            if (stale()) {
                end();
                co_return;
            }
            auto loading = _services.loadScoped(project.id, project.imagePath);
            clips = co_await loading;
        } else {
            auto loading = _services.loadFromDatabase(project.id);
            clips = co_await loading;
        }
        if (stale()) {
            end();
            co_return;
        }
        std::optional<PreviewAvailability> availability;
        if (project.isScoped() || assessment == OpenResultAssessment::completed)
            availability = PreviewAvailability::available;
        _appState.setRecoveredClips(clips, availability);
        if (_services.publishProjectResults) _services.publishProjectResults(project.id, clips);
        if (_ui.published && !(_ui.mounted && !_ui.mounted())) _ui.published(clips);
        // The checked clips get their pictures as after a scan; a drive's visit stays until they are made.
        if (_services.fillThumbnails) {
            auto pictures = _services.fillThumbnails(_appState, clips, project.imagePath, project.id);
            if (rawAdmitted) {
                try {
                    co_await pictures;
                } catch (...) {
                    // A picture that cannot be made leaves its card's placeholder; the results stand.
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (_ui.mounted && !_ui.mounted()) co_return;
        if (!stale() && _ui.showSnackBar) {
            const AppLocalizations& messages = AppLocalizations::of();
            _ui.showSnackBar(isProjectBusyError(failure) ? messages.projectsWaitingForActiveWork()
                                                         : messages.commonError());
        }
    }
    end();
}

bool reconnectAvailable(const AppState& state) {
    return state.previewAvailability == PreviewAvailability::historicalUnchecked &&
           isScopedRawProject(state.selectedProject);
}
