/*
 * Opens a project from the list or the sidebar and follows it through to the classifier.
 * openProject selects the project, loads its clips into the app state, starts a thumbnail pass
 * where clips need one, and hands over to _runMlInBackground. That stage waits for the pass,
 * starts the classifier if it may, and has the clips reloaded after the run. The user can leave or
 * cancel while a coroutine is suspended, so the visit, the project id and the classifier's
 * counters are compared again before late results are applied.
 */
#include "screens/project_open_routine.h"

#include <QTextStream>
#include <cstdio>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/clock_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "services/diagnostics/ml_diagnostic_receipts.h"
#include "state/provider_scope.h"
#include "workflows/scans/thumbnail_passes.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

using namespace std::chrono_literals;

namespace {

void logLine(const QString& line) {
    QTextStream out(stdout);
    out << line << '\n';
    // Flushing makes the line appear at once even when stdout is buffered, as it is for a pipe.
    out.flush();
}

QString prefixOf(OpenOrigin origin) {
    return origin == OpenOrigin::sidebar ? QStringLiteral("Sidebar") : QStringLiteral("ProjectListScreen");
}

// The loading steps' texts: the list's come from the catalogue, the sidebar's are fixed English.
struct LoadingTexts {
    QString connecting, loadingClips, loadingThumbs, finalizing, noClips;
    std::function<QString(qint64)> processing;

    static LoadingTexts of(OpenOrigin origin, const AppLocalizations& m) {
        if (origin == OpenOrigin::sidebar) {
            return {QStringLiteral("Connecting to database..."),
                    QStringLiteral("Loading clips..."),
                    QStringLiteral("Loading cached thumbnails..."),
                    QStringLiteral("Finalizing..."),
                    QStringLiteral("No clips found"),
                    [](qint64 n) { return QStringLiteral("Processing %1 clips...").arg(n); }};
        }
        // The closure is called after this function has returned, so it keeps a pointer to the
        // catalogue, which must outlive the returned texts.
        const AppLocalizations* messages = &m;
        return {
            m.projectsConnecting(),    m.projectsLoadingClips(),
            m.projectsLoadingThumbs(), m.projectsFinalizing(),
            m.projectsNoClipsFound(),  [messages](qint64 n) { return messages->projectsProcessingClips(n); }};
    }
};

// The classifier's counters and ids as they stood right after the start request, kept to tell
// later whether the same attempt is still the current one.
struct StartSnapshot {
    qint64 attemptCount = 0;
    qint64 runGeneration = 0;
    std::optional<QString> attemptRunId;
    std::optional<QString> visitId;
};

// Reloads the clips once the classifier run this visit started has ended, while the visit still owns it.
QCoro::Task<void> reloadAfterClassification(std::shared_ptr<MlClassifierNotifier> classifier,
                                            std::shared_ptr<AppStateNotifier> appState,
                                            std::function<bool()> ownsReload,
                                            std::function<void(const QString&, const QString&)> trace,
                                            Project project, ProjectOpenBackend backend,
                                            std::function<QString(const QString&)> classificationFailed,
                                            std::shared_ptr<async::Clock> clock, QString prefix) {
    const QString skipped = QStringLiteral("reload_skipped");
    const QString stale = QStringLiteral("stale_or_cancelled");
    // Polls every 500 ms until the run ends. Ownership is tested after each sleep, so a visit that
    // has been left stops waiting soon instead of sitting out the whole run.
    while (classifier->state().running) {
        co_await clock->sleep(500ms);
        if (!ownsReload()) {
            trace(skipped, stale);
            co_return;
        }
    }
    // Needed when the classifier was not running on entry, as the loop and its check are then
    // skipped.
    if (!ownsReload()) {
        trace(skipped, stale);
        co_return;
    }
    // Copied before the load is awaited, since the classifier's state may have changed by the time
    // the clips arrive.
    const std::optional<QString> lastError = classifier->state().lastError;
    if (!ownsReload()) co_return;
    trace(QStringLiteral("reload_attempt"), QStringLiteral("pending"));
    std::exception_ptr failure;
    try {
        QList<RecoveredClip> clips;
        if (project.isScoped()) {
            clips = co_await backend.loadScopedClips(project.id, project.imagePath);
        } else {
            LoadClipsOptions options;
            options.allowInference = false;
            options.hydrateThumbnails = true;
            options.diskCacheFallback = true;
            clips = co_await backend.loadClips(project.id, options);
        }
        // The load may outlast the visit. Clips that come too late are dropped, and the trace
        // records them as stale.
        if (ownsReload()) {
            appState->applyBackgroundReload(clips);
            // A run that failed still gets its clips reloaded; its error is set after them.
            if (lastError) appState->setError(classificationFailed(*lastError));
            trace(QStringLiteral("reload_result"), QStringLiteral("applied"));
        } else {
            trace(QStringLiteral("reload_result"), stale);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    trace(QStringLiteral("reload_result"), QStringLiteral("failed"));
    // The failed load itself goes to the trace and the log. The app state receives the
    // classifier's own error, if there was one and this visit still owns the reload.
    if (ownsReload() && lastError) appState->setError(classificationFailed(*lastError));
    logLine(prefix + QStringLiteral(": post-ML reload failed: ") + async::describeException(failure));
}

}  // namespace

// The arguments are taken by value because the pass goes on while its caller does other work. The
// shared handle keeps the notifier alive while generateMissingThumbnails uses it by reference.
QCoro::Task<void> ProjectOpenRoutine::_generateThumbnailsInBackground(
    Project project, QList<RecoveredClip> clips, std::shared_ptr<AppStateNotifier> appState,
    OpenOrigin origin) {
    const QString prefix = prefixOf(origin);
    logLine(prefix + QStringLiteral(": Starting background thumbnail generation"));
    co_await generateMissingThumbnails(*appState, clips, project.imagePath, project.id);
    logLine(prefix + QStringLiteral(": Thumbnail generation complete"));
}

// From the sidebar this finishes after the classifier stage; from the list it finishes once that
// stage has been launched. Failures caught here are logged and do not reach the caller.
QCoro::Task<void> ProjectOpenRoutine::openProject(Project project, OpenOrigin origin) {
    auto& container = state::ProviderScope::root();
    // Everything is taken before the project is selected: the list is replaced right after.
    auto appState = state::notifierHandleOf(container, appStateProvider);
    auto projects = state::notifierHandleOf(container, projectsProvider);
    const ProjectOpenBackend backend = container.read(projectOpenBackendProvider);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    auto settled = state::notifierHandleOf(container, assessmentSettledProvider);
    auto clock = container.read(clockProvider);
    const AppLocalizations& m = AppLocalizations::of();
    const LoadingTexts texts = LoadingTexts::of(origin, m);
    const QString prefix = prefixOf(origin);

    appState->openProject(project);
    // Read straight after the project is selected, with no suspension between, so the number
    // belongs to this visit. Reopening the same project later is told apart by it.
    const qint64 visit = appState->sessionGeneration();
    const QString projectId = project.id;
    std::function<bool()> isCurrent = [appState, visit, projectId] {
        return appState->isCurrentSession(visit, projectId);
    };
    // Compares against this visit's number, so a cancel of visit 6 does not stop visit 7.
    std::function<bool()> openCancelled = [appState, visit] {
        return appState->openCancelledGeneration() == visit;
    };
    appState->updateLoadingProgress(texts.connecting, 0.1);

    std::exception_ptr failure;
    try {
        appState->updateLoadingProgress(texts.loadingClips, 0.3);
        appState->updateLoadingProgress(texts.loadingThumbs, 0.5);
        ProjectOpenContext context;
        context.isCurrent = isCurrent;
        context.openCancelled = openCancelled;
        const QString busyText = m.projectsWaitingForActiveWork();
        // This may be called after the user has left, so it tests the visit itself. The progress
        // stays at the 0.5 set above while the text changes.
        context.onBusy = [appState, isCurrent, busyText] {
            if (isCurrent()) appState->updateLoadingProgress(busyText, 0.5);
        };
        context.visit = visit;
        context.clock = clock;
        const ProjectOpenResult result = co_await loadProjectClipsForOpen(project, backend, context);
        // Without this check, clips loaded for a project the user has left would land in the state
        // of the one now open.
        if (!isCurrent()) co_return;
        // Results already final need no assessment in this run, and no key fetch.
        if (result.resultWorkSettled) settled->markSettled(projectId);

        qint64 withThumbnails = 0;
        for (const RecoveredClip& clip : result.clips) {
            if (clip.thumbnailData) ++withThumbnails;
        }
        if (withThumbnails > 0)
            logLine(prefix + QStringLiteral(": Loaded %1 thumbnails (DB + disk)").arg(withThumbnails));
        appState->updateLoadingProgress(texts.processing(result.clips.size()), 0.7);
        projects->markProjectOpened(projectId);
        appState->updateLoadingProgress(texts.finalizing, 0.9);
        const ClipList rows(result.clips);
        appState->setRecoveredClips(rows, result.previewAvailability);
        // An empty result has already been handed to the app state; there is nothing to draw
        // thumbnails for or to classify.
        if (result.clips.isEmpty()) co_return;

        projects->updateProjectResults(projectId, rows);
        QList<RecoveredClip> needing;
        for (const RecoveredClip& clip : result.clips) {
            if (needsProjectThumbnail(clip, project.isScoped())) needing.append(clip);
        }
        // Stays empty when no pass is started. Otherwise the pass is already running, as a QCoro
        // task starts when called, and the shared future lets the classifier stage wait for its
        // end.
        std::optional<async::SharedFuture<void>> pending;
        if (result.layoutsReady && !openCancelled() && !needing.isEmpty()) {
            logLine(prefix + QStringLiteral(": %1 clips need thumbnails generated").arg(needing.size()));
            pending = async::SharedFuture<void>(
                _generateThumbnailsInBackground(project, needing, appState, origin));
        }
        // The stage carries its own copies and shared handles, since from the list it runs on
        // after this coroutine ends. The visit number travels as text, 7 as "7", to be matched
        // with the classifier's visitId.
        ClassifierStage stage{classifier,
                              project,
                              appState,
                              isCurrent,
                              openCancelled,
                              backend,
                              QString::number(visit),
                              [&m](const QString& error) { return m.classificationFailed(error); },
                              pending,
                              clock,
                              origin,
                              result.layoutsReady};
        // The sidebar awaits the stage even when layouts are not ready or the open was cancelled,
        // and the stage then declines to start the classifier. An exception from it is handled
        // below as a failed open. The list tests both conditions here and detaches the stage, so
        // its exceptions do not come back to this block.
        if (origin == OpenOrigin::sidebar) {
            co_await _runMlInBackground(stage);
        } else if (result.layoutsReady && !openCancelled()) {
            async::fireAndForget(_runMlInBackground(stage), QStringLiteral("Classifier stage"));
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    const QString error = async::describeException(failure);
    logLine(prefix + QStringLiteral("._openProject failed: ") + error + QStringLiteral("\n") +
            QStringLiteral("(no stack trace)"));
    // A failure after the user has left is logged but must not disturb the project now shown.
    if (!isCurrent()) co_return;
    // A scoped project stays open with an empty list; any other is closed.
    if (project.isScoped()) {
        appState->setError(m.recoveryProjectUnavailable(error));
        appState->updateLoadingProgress(texts.noClips, 1.0);
        appState->setRecoveredClips({});
    } else {
        // An empty project would invite a rescan over results that merely failed to load.
        appState->setError(m.recoveryProjectUnavailable(error));
        appState->updateLoadingProgress(texts.noClips, 1.0);
        appState->closeProject();
    }
}

QCoro::Task<void> ProjectOpenRoutine::_runMlInBackground(ClassifierStage stage) {
    auto classifier = stage.classifier;
    auto appState = stage.appState;
    const bool sidebar = stage.origin == OpenOrigin::sidebar;
    const bool layoutsReady = stage.layoutsReady;
    auto isCurrent = stage.isCurrent;
    auto openCancelled = stage.openCancelled;
    std::function<bool()> stillOwned = [isCurrent, openCancelled] { return isCurrent() && !openCancelled(); };

    // Built outside the awaited expression: GCC 12 destroys a lambda there twice.
    std::function<void()> onWaitFailed = [classifier] {
        classifier->emitDiagnostic(QStringLiteral("classifier_preview_wait_failed"));
    };
    auto previewWork = waitForProjectPreviewWork(stage.pendingPass, stillOwned, std::move(onWaitFailed));
    const bool passOk = co_await previewWork;
    if (!passOk) co_return;
    // The list stops here once the visit is over. The sidebar goes on to the conditions for
    // starting and meets the same ownership test after them.
    if (!sidebar && !stillOwned()) co_return;

    // Taken after the wait and before the start, so an attempt made by this stage shows up as
    // exactly one more than this count.
    const qint64 attemptsBefore = classifier->attemptCount;
    const bool mayStart = !sidebar || (layoutsReady && !openCancelled());
    bool started = false;
    StartSnapshot snapshot;
    if (mayStart) {
        auto answer = classifier->startIfNeeded(stillOwned, stage.visitId);
        // Read between the call and its await, while no other code can have run. After the await
        // the fields might already describe an attempt begun by another visit.
        snapshot = {classifier->attemptCount, classifier->runGeneration, classifier->attemptRunId,
                    classifier->visitId};
        started = co_await answer;
    } else {
        snapshot = {classifier->attemptCount, classifier->runGeneration, classifier->attemptRunId,
                    classifier->visitId};
    }

    const QString visitId = stage.visitId;
    // With 4 attempts before, a start of ours leaves 5 in the snapshot, and the live count must
    // still be 5. If nothing was started the snapshot holds 4; if another attempt followed, the
    // live count is 6. Both fail the test.
    auto ownsStartedAttempt = [classifier, snapshot, attemptsBefore, visitId] {
        return snapshot.attemptCount == attemptsBefore + 1 && snapshot.visitId == visitId &&
               classifier->attemptCount == snapshot.attemptCount &&
               classifier->runGeneration == snapshot.runGeneration &&
               classifier->attemptRunId == snapshot.attemptRunId && classifier->visitId == snapshot.visitId;
    };
    if (!stillOwned()) {
        // The visit ended while the start was awaited. The run is cancelled only if it is this
        // stage's own, so that another visit's run is left alone.
        if (started && ownsStartedAttempt()) classifier->cancelCurrentRun();
        co_return;
    }
    const bool owns = classifier->attemptCount == attemptsBefore + 1 && classifier->visitId == visitId &&
                      classifier->attemptGeneration == classifier->runGeneration &&
                      !classifier->cancelRequested && (!sidebar || layoutsReady);
    // A start that left an error behind passes as well, so that the reload can report it. If
    // nothing started and there is no error, there is nothing to reload for.
    if (!owns || !(started || classifier->state().lastError)) co_return;

    // These two values are frozen here and compared with the live ones in ownsReload, so a newer
    // run or a cancel request ends this reload.
    const std::optional<QString> keyRunId = classifier->attemptRunId;
    const qint64 keyGeneration = classifier->runGeneration;
    auto ownsReload = [classifier, isCurrent, openCancelled, keyRunId, keyGeneration, attemptsBefore] {
        return isCurrent() && !openCancelled() && classifier->runGeneration == keyGeneration &&
               classifier->attemptRunId == keyRunId && classifier->attemptCount == attemptsBefore + 1 &&
               !classifier->cancelRequested;
    };
    const Project project = stage.project;
    // Receipts carry the frozen run id and generation, so a late "stale" entry is still filed
    // under the run it concerns.
    auto trace = [project, keyRunId, keyGeneration, visitId](const QString& event, const QString& result) {
        MlDiagnosticReceipts::Fields fields;
        fields.reloadResult = result;
        MlDiagnosticReceipts::local().emitReceipt(event, keyGeneration, project.id, keyRunId, visitId,
                                                  fields);
    };

    auto task = reloadAfterClassification(classifier, appState, ownsReload, trace, project, stage.backend,
                                          stage.classificationFailed, stage.clock, prefixOf(stage.origin));
    // The sidebar's caller is awaiting this stage, so the reload is detached to let the open
    // finish without waiting for the classifier. From the list the stage is itself detached and
    // can wait here.
    if (sidebar) {
        async::fireAndForget(std::move(task), QStringLiteral("Classifier reload"));
    } else {
        co_await task;
    }
}
