/*
 * Runs the assessment of a project's encrypted clips and brings the app state to a settled end. A
 * call to run either starts the single flight or joins the one in progress; the flight prepares
 * counts and a token, lets runEncryptedAssessment loop over passes, then finalizes, reloads the
 * clips and marks the project settled. Session and cancel generations captured at the start tell
 * whether the visit still counts, and they are checked again after awaits because the user can
 * leave or cancel during them. Hand-off callers get failures and unfinished work as exceptions
 * instead of a refreshed grid.
 */
#include "workflows/tesla/encrypted_assessment_runner.h"

#include <QDebug>
#include <QDir>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/clock_provider.h"
#include "providers/telemetry_providers.h"
#include "providers/tesla_auth_provider.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "services/tesla/scoped_assessment_pending.h"
#include "workflows/tesla/assessment_progress.h"

const state::NotifierProvider<AssessmentSettledNotifier> assessmentSettledProvider(
    QStringLiteral("assessmentSettled"), [] { return std::make_shared<AssessmentSettledNotifier>(); });

// Kept behind a provider so the runner fetches the reset as a function and awaits it at the start
// of each flight.
const state::Provider<std::function<QCoro::Task<void>()>> transientFekResetProvider(
    QStringLiteral("transientFekReset"), [](state::Ref&) -> std::function<QCoro::Task<void>()> {
        return []() -> QCoro::Task<void> {
            co_await NativeBridge::instance()._ensureInitialized();
            co_await core_api::resetTransientFekSkips();
        };
    });

// A failure is logged and reported as 0, so a caller cannot tell it from a project with nothing
// left to preview.
const state::FutureProviderFamily<qint32, QString> encryptedUnpreviewedCountProvider(
    QStringLiteral("encryptedUnpreviewedCount"),
    [](state::Ref ref, QString projectId) -> QCoro::Task<qint32> {
        try {
            ref.read(encryptedPreviewServiceProvider);
            co_await NativeBridge::instance()._ensureInitialized();
            co_return co_await core_api::getEncryptedUnpreviewedCount(core_api::ProjectId(projectId));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("encryptedUnpreviewedCount(%1) failed: %2")
                                      .arg(projectId, errorText(std::current_exception()));
            co_return 0;
        }
    },
    state::Lifetime::keepAlive);

const state::Provider<std::shared_ptr<EncryptedAssessmentRunner>> encryptedAssessmentRunnerProvider(
    QStringLiteral("encryptedAssessmentRunner"),
    [](state::Ref& ref) { return std::make_shared<EncryptedAssessmentRunner>(ref.container()); });

// The set is copied, extended and handed to setState as a whole. An id already present returns
// early, so a repeated call sets no new state.
void AssessmentSettledNotifier::markSettled(const QString& projectId) {
    if (state().contains(projectId)) return;
    QSet<QString> next = state();
    next.insert(projectId);
    setState(std::move(next));
}

// One pending clip is enough to block, but only for a signed-in user with no active scan and a
// project not yet settled. The settled flag ends the blocking even when some clips remain pending.
bool shouldBlockForEncryptedAssessment(const ClipList& clips, bool signedIn, bool scanPipelineActive,
                                       bool settled) {
    if (scanPipelineActive || !signedIn || settled) return false;
    return std::any_of(clips.begin(), clips.end(),
                       [](const RecoveredClip& c) { return c.isPendingAssessment(); });
}

bool selectedProjectAwaitsAssessment(state::ProviderContainer& container) {
    const AppState& now = container.read(appStateProvider);
    if (!now.selectedProject) return false;
    return shouldBlockForEncryptedAssessment(
        now.recoveredClips, container.read(teslaAuthProvider).isLoggedIn(), now.scanPipelineActive,
        container.read(assessmentSettledProvider).contains(now.selectedProject->id));
}

namespace {

// A coroutine with by-value parameters, so its frame keeps the runner and the project alive until
// the run ends. The messages are passed as a pointer and must outlive the run.
QCoro::Task<void> handOff(std::shared_ptr<EncryptedAssessmentRunner> runner, const AppLocalizations* messages,
                          Project project) {
    auto work = runner->run(*messages, project, false, true);
    co_await work;
}

}  // namespace

// The returned function holds the container by reference and must not outlive it. The runner is
// read at call time, and each call asks for a hand-off run that does not come from the grid.
EncryptedAssessmentRun encryptedAssessmentHandoff(state::ProviderContainer& container) {
    return [&container](const AppLocalizations& messages, const Project& project) {
        return handOff(container.read(encryptedAssessmentRunnerProvider), &messages, project);
    };
}

namespace {

// With one second of sleep per retry this allows about ten minutes of waiting. The count is not
// reset between passes, so it is a budget for the whole assessment.
constexpr int kBusyRetries = 600;

bool isScoped(const QString& projectId) { return projectId.startsWith(QLatin1String("@scope-")); }

bool isLiveSource(const Project& project) {
    return project.source == ProjectSource::mountedDrive || project.source == ProjectSource::imageLive;
}

// _runToCompletion recognises a cancellation by comparing this exact text, so both places must
// change together.
AssessmentOutcome cancelledOutcome() { return {false, QStringLiteral("operation cancelled"), false}; }

}  // namespace

// Counts the open clips once as total, then repeats passes until none remain or a pass gets
// nowhere. Failures of a pass come back in the outcome, while a failure of the initialization or
// of the first count is thrown to the caller. Parameters are taken by value so they live in the
// coroutine frame across the awaits.
QCoro::Task<AssessmentOutcome> runEncryptedAssessment(
    bool fused, QString imagePath, std::function<bool()> stale, bool offline, PassCallback onPass,
    KeyProgressWithCounts onKeyProgress, std::function<void(qint64, qint64)> report, QString projectId,
    std::shared_ptr<const EncryptedPreviewService> service, QString token,
    std::shared_ptr<async::Clock> clock, std::shared_ptr<TelemetrySink> telemetry) {
    co_await NativeBridge::instance()._ensureInitialized();
    const qint64 total = co_await core_api::getEncryptedUnpreviewedCount(core_api::ProjectId(projectId));
    // A fused run goes on even when no clip is counted; only an ordinary run can stop here.
    if (total <= 0 && !fused) {
        report(0, 0);
        co_return AssessmentOutcome{};
    }
    qint64 done = 0;
    report(0, total);
    int busyRetries = 0;
    bool unreachable = false;
    while (true) {
        if (stale()) co_return cancelledOutcome();
        // done is captured by reference, so items during a later pass carry the count reached by
        // the earlier ones.
        auto keyProgress = [&](const core_bridge::KeyFetchProgress& item) {
            onKeyProgress(item, done, total);
        };
        core_bridge::PreviewResult pass;
        std::exception_ptr failure;
        try {
            if (fused)
                pass = co_await consumePreviewProgress(
                    core_api::generateFusedAssessmentProgress(token, core_api::ProjectId(projectId),
                                                              core_api::SourcePath(imagePath), offline),
                    keyProgress);
            else
                pass = co_await service->generatePreviews(imagePath, offline, keyProgress, projectId, token);
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so the exception is kept and
            // handled below, where the retry has to sleep.
            failure = std::current_exception();
        }
        if (failure) {
            const QString text = errorText(failure);
            // Another scan holding the project is a reason to wait, not a failure. The loop starts
            // over with its stale check, so a cancel takes effect within about a second of
            // sleeping.
            if (text.contains(QLatin1String("project scan already active")) && busyRetries < kBusyRetries) {
                co_await clock->sleep(std::chrono::seconds(1));
                ++busyRetries;
                continue;
            }
            // Cancellation is tested before the general error, so it ends in the common cancelled
            // outcome and not as an error text for the user.
            if (isOperationCancelledError(failure)) co_return cancelledOutcome();
            co_return AssessmentOutcome{false, text, isTeslaTokenExpiredError(text)};
        }
        if (stale()) co_return cancelledOutcome();
        // Remembered across passes: one unreachable reply marks the outcome even if a later pass
        // succeeds.
        if (pass.keyFetchError && isKeyServiceUnreachable(*pass.keyFetchError)) unreachable = true;
        co_await onPass(pass);
        if (pass.keyFetches > 0 && telemetry)
            // Never delays the run; its failures do not matter.
            async::fireAndForget(
                [](std::shared_ptr<TelemetrySink> sink, qint64 fetches, qint64 extra,
                   QString status) -> QCoro::Task<void> {
                    try {
                        co_await sink->decryptFetch(fetches, extra, status);
                    } catch (...) {
                    }
                }(telemetry, pass.keyFetches, pass.keyFetchExtra, pass.keyFetchStatus),
                QStringLiteral("Decrypt fetch telemetry"));
        const qint64 moved = pass.settledFirst + pass.settledSecond + pass.settledThird;
        qint64 remaining;
        try {
            remaining = co_await core_api::getEncryptedUnpreviewedCount(core_api::ProjectId(projectId));
        } catch (...) {
            // If the count fails, it is estimated from this pass. With total 100, done 30 and
            // moved 20, remaining is 50, and done then becomes 50.
            remaining = std::clamp<qint64>(total - done - moved, 0, total);
        }
        // The core can count more open clips than at the start. With total 100 and remaining 103
        // the difference is -3, which is clamped to 0.
        done = std::clamp<qint64>(total - remaining, 0, std::max<qint64>(total, 0));
        report(done, total);
        // A fused run is a single pass, whatever remains. Here an expired token is read from the
        // fetch status, since the pass itself did not fail.
        if (fused)
            co_return AssessmentOutcome{remaining <= 0, std::nullopt,
                                        isTeslaTokenExpiredError(pass.keyFetchStatus), unreachable};
        // Stopping when a pass settled no clip and made no other progress is what keeps the loop
        // from running forever on clips that cannot be settled. The outcome is then incomplete.
        if (remaining <= 0 || (moved == 0 && pass.otherProgress <= 0))
            co_return AssessmentOutcome{remaining <= 0, std::nullopt, false, unreachable};
    }
}

// Not a coroutine itself: _running and the identity of the flight are set before any work can
// suspend, so a second call made meanwhile goes to _joinInFlight. That identity is what a joiner
// compares to decide whether the flight covers its own request.
QCoro::Task<void> EncryptedAssessmentRunner::run(const AppLocalizations& messages, Project project,
                                                 bool fromGrid, bool handoffToCaller) {
    if (_running) return _joinInFlight(messages, std::move(project), fromGrid, handoffToCaller);
    _running = true;
    _projectId = project.id;
    _generation = state::notifierOf(_container, appStateProvider).sessionGeneration();
    _handoff = handoffToCaller;
    // Clears the flight's fields on success and on failure before passing the exception on, so a
    // failed run does not leave the runner blocked. The runner comes in as a parameter because the
    // lambda object is gone before the coroutine ends.
    auto reset = [](EncryptedAssessmentRunner* self, QCoro::Task<void> work) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await work;
        } catch (...) {
            failure = std::current_exception();
        }
        self->_running = false;
        self->_inFlight = {};
        self->_projectId.reset();
        self->_generation.reset();
        self->_handoff = false;
        if (failure) std::rethrow_exception(failure);
    };
    // A shared future lets the starter and several joiners await the same run and see the same
    // result.
    _inFlight = async::SharedFuture<void>(
        reset(this, _runToCompletion(messages, project, fromGrid, handoffToCaller)));
    return _inFlight.get();
}

QCoro::Task<void> EncryptedAssessmentRunner::awaitInFlight(bool passError) {
    // Works on a copy, because the end of the flight clears _inFlight while this coroutine is
    // still waiting on it.
    auto flight = _inFlight;
    if (!flight.isValid()) co_return;
    try {
        co_await flight;
    } catch (...) {
        if (passError) throw;
    }
}

// Waits for the running flight, then decides whether this request still needs a run of its own. A
// grid visit also shows progress while it waits and afterwards settles, reloads or runs again;
// other callers start a new run only if the flight did not match theirs.
QCoro::Task<void> EncryptedAssessmentRunner::_joinInFlight(const AppLocalizations& messages, Project project,
                                                           bool fromGrid, bool handoffToCaller) {
    auto& appState = state::notifierOf(_container, appStateProvider);
    const qint64 g = appState.sessionGeneration();
    // A joiner gets the flight's exception only if the flight was for its own project and session.
    // Another project's failure is swallowed, except for the grid request below whose project is
    // no longer selected.
    const bool sameFlight = _projectId == project.id && _generation == g;
    if (fromGrid) {
        const AppState& now = appState.state();
        if (!now.selectedProject || now.selectedProject->id != project.id) {
            co_await awaitInFlight(true);
            co_return;
        }
        qint64 named = 0;
        for (const RecoveredClip& c : now.recoveredClips) named += c.originalFilename.has_value();
        const qint64 shown = std::max<qint64>(now.recoveredClips.size(),
                                              now.processingState ? now.processingState->totalClips : 0);
        // The joining state and the copy of the clips are both taken before startProcessing
        // touches the app state they are read from.
        const ProcessingState joining =
            AssessmentProgress::joiningState(messages, now.recoveredClips, now.processingState);
        const QList<RecoveredClip> shownBefore = now.recoveredClips.toList();
        appState.startProcessing(shown, messages.homeDecryptingEncrypted(), named);
        appState.updateProcessingState(joining);
        // Read after processing has started, so a different value after the wait means a cancel
        // made during it.
        const qint64 cancel = appState.cancelGeneration();
        co_await awaitInFlight(sameFlight);
        if (!appState.isCurrentSession(g, project.id)) co_return;
        if (appState.cancelGeneration() != cancel) {
            co_await _settleCancelledVisit(project, g);
            co_return;
        }
        // If the flight settled this project, a reload is enough. Otherwise the project gets its
        // own run, with fromGrid false because processing is already on screen.
        if (_container.read(assessmentSettledProvider).contains(project.id)) {
            co_await _showGrid(project, g, shownBefore);
            co_return;
        }
        co_await run(messages, project, false, false);
        co_return;
    }
    const qint64 c = appState.cancelGeneration();
    // A flight also differs when this caller wants a hand-off and the flight was not one, even for
    // the same project and session. Such a caller needs the fused run and its exceptions, so it
    // starts again unless the user cancelled or left.
    const bool differs = _projectId != project.id || _generation != g || (handoffToCaller && !_handoff);
    co_await awaitInFlight(sameFlight);
    if (appState.cancelGeneration() == c && differs && appState.isCurrentSession(g, project.id))
        co_await run(messages, project, false, handoffToCaller);
}

// Carries one flight from preparation to the settled grid. Its lambdas capture locals by
// reference, so whatever they start has to finish before this coroutine returns.
QCoro::Task<void> EncryptedAssessmentRunner::_runToCompletion(const AppLocalizations& messages,
                                                              Project project, bool fromGrid,
                                                              bool handoffToCaller) {
    auto& appState = state::notifierOf(_container, appStateProvider);
    auto service = _container.read(encryptedPreviewServiceProvider);
    auto clock = _container.read(clockProvider);
    const qint64 generation = appState.sessionGeneration();
    const qint64 cancelAtStart = appState.cancelGeneration();
    const QString projectId = project.id;
    // Two ways to become stale are kept apart: a visit that ended leaves the app state to the next
    // one, while a cancel within the same visit still needs its clips reloaded and the project
    // settled.
    auto visitEnded = [&appState, generation, projectId] {
        return !appState.isCurrentSession(generation, projectId);
    };
    auto userCancelled = [&appState, cancelAtStart] { return appState.cancelGeneration() != cancelAtStart; };
    auto stale = [visitEnded, userCancelled] { return visitEnded() || userCancelled(); };
    auto settle = [&]() -> QCoro::Task<void> { co_await _settleCancelledVisit(project, generation); };
    std::optional<QList<RecoveredClip>> shownBefore;
    // Only a grid start has clips on screen worth restoring if the final reload fails.
    if (fromGrid) shownBefore = appState.state().recoveredClips.toList();

    try {
        // Best effort: if the reset fails, the assessment still goes ahead.
        auto reset = _container.read(transientFekResetProvider);
        co_await reset();
    } catch (...) {
    }
    if (stale()) co_return co_await settle();

    AssessmentProgress progress(messages, appState, stale, clock);
    {
        const AppState& now = appState.state();
        const auto& ps = now.processingState;
        auto& n = progress.counters;
        qint64 named = 0, encrypted = 0, pictured = 0;
        for (const RecoveredClip& c : now.recoveredClips) {
            named += c.originalFilename.has_value();
            encrypted += c.encrypted;
            pictured += c.thumbnailData.has_value();
        }
        n.carriedFilenames = fromGrid ? named : (ps ? ps->filenamesRecovered : 0);
        n.totalClips = ps ? ps->totalClips : 0;
        // The larger of the two counts is used. A state with 120 clips and a list of 150 gives
        // 150; with an empty list the 120 stays.
        if (now.recoveredClips.size() >= n.totalClips) n.totalClips = now.recoveredClips.size();
        // A state without an encrypted count falls back to counting the clips themselves.
        n.encryptedFound = ps && ps->encryptedFound >= 1 ? ps->encryptedFound : encrypted;
        n.thumbnails = ps ? ps->thumbnailsGenerated : pictured;
        n.liveSource = isLiveSource(project);
        n.phaseTotal = n.liveSource ? 2 : 4;
        n.scoped = isScoped(projectId);
    }
    // Updates the counters and, while processing is shown, copies them into the current state
    // without changing its message or progress. Staleness is checked before and after the await,
    // so an ended visit does not overwrite newer state. A failed request keeps the old counts.
    auto refreshCounts = [&]() -> QCoro::Task<void> {
        if (stale()) co_return;
        std::optional<ProjectProgressSnapshot> snapshot;
        try {
            snapshot = co_await service->progressCounts(projectId);
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Project progress counts unavailable: ") +
                                      errorText(std::current_exception());
        }
        if (!snapshot || stale()) co_return;
        progress.counters.totalClips = snapshot->totalClips;
        progress.counters.encryptedFound = snapshot->encryptedFound;
        progress.counters.thumbnails = snapshot->thumbnailsGenerated;
        const AppState& now = appState.state();
        if (now.isProcessing && now.processingState)
            appState.updateProcessingState(
                now.processingState->copyWith({.encryptedFound = snapshot->encryptedFound,
                                               .thumbnailsGenerated = snapshot->thumbnailsGenerated,
                                               .totalClips = snapshot->totalClips}));
    };
    co_await refreshCounts();
    if (stale()) co_return co_await settle();

    if (project.source == ProjectSource::mountedDrive) {
        const bool mounted = QDir(project.imagePath).exists();
        if (stale()) co_return co_await settle();
        if (!mounted) {
            // With the drive's folder absent, no pass is run. A grid that already has clips only
            // needs the settled mark, as processing has not been started for it yet; in the other
            // cases _showGrid reloads and also finishes the processing.
            if (fromGrid && !appState.state().recoveredClips.isEmpty())
                state::notifierOf(_container, assessmentSettledProvider).markSettled(projectId);
            else
                co_await _showGrid(project, generation, shownBefore);
            co_return;
        }
    }

    auto& auth = state::notifierOf(_container, teslaAuthProvider);
    std::optional<TeslaToken> token = auth.state().validToken();
    if (!token) {
        // The user is asked to sign in only when keys are known to be missing. If the count fails,
        // missing stays 0 and the run goes on offline without a prompt.
        quint32 missing = 0;
        try {
            missing = co_await core_api::getMissingFekCount(core_api::ProjectId(projectId));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Missing-key count unavailable: ") +
                                      errorText(std::current_exception());
        }
        if (stale()) co_return co_await settle();
        if (missing != 0) {
            const bool signedIn = co_await auth.ensureAuthenticated();
            if (stale()) co_return co_await settle();
            token = signedIn ? auth.state().validToken() : std::nullopt;
        }
    }
    const bool offline = !token.has_value();
    if (stale()) co_return co_await settle();

    // Only a grid start has to open the processing screen. The report of 0 of 0 after the reset
    // then shows an indeterminate bar until the real total is known.
    if (fromGrid)
        appState.startProcessing(0, messages.homeDecryptingEncrypted(), progress.counters.carriedFilenames);
    progress.reset();
    progress.report(0, 0);

    AssessmentOutcome outcome;
    try {
        // Arguments built outside the awaited expression: GCC 12 destroys temporaries there twice.
        PassCallback onPass = [&](const core_bridge::PreviewResult&) -> QCoro::Task<void> {
            co_await refreshCounts();
        };
        KeyProgressWithCounts onKeyProgress = [&](const core_bridge::KeyFetchProgress& item, qint64 done,
                                                  qint64 total) {
            progress.onKeyProgress(item, done, total);
        };
        std::function<void(qint64, qint64)> report = [&](qint64 done, qint64 total) {
            // AssessmentProgress::report has no stale check of its own, unlike onKeyProgress, so
            // it is made here.
            if (!stale()) progress.report(done, total);
        };
        QString jwt;
        if (token) jwt = token->jwt();
        auto run =
            runEncryptedAssessment(handoffToCaller || isScoped(projectId), project.imagePath, stale, offline,
                                   std::move(onPass), std::move(onKeyProgress), std::move(report), projectId,
                                   service, std::move(jwt), clock, _container.read(telemetrySinkProvider));
        outcome = co_await run;
    } catch (...) {
        // The timer callback points into the local progress object, so it is stopped before the
        // exception unwinds this frame.
        progress.cancelTimer();
        throw;
    }
    progress.cancelTimer();

    const bool current = !visitEnded();
    // An expired token is dropped only for a live, uncancelled visit, so a late result does not
    // sign out a newer session.
    if (current && !userCancelled() && outcome.tokenExpired) auth.invalidate();
    if (outcome.error == QStringLiteral("operation cancelled")) {
        if (current) co_await settle();
        co_return;
    }
    // A hand-off caller learns the result by exception. A real error leaves the project unsettled,
    // whereas an incomplete assessment marks it settled first, so it no longer blocks, and then
    // reports it as pending.
    if (handoffToCaller) {
        if (outcome.error) throw StateError(*outcome.error);
        if (!outcome.complete) {
            state::notifierOf(_container, assessmentSettledProvider).markSettled(projectId);
            if (outcome.keyServiceUnreachable)
                throw ScopedAssessmentPending(messages.keyServiceUnreachable());
            throw ScopedAssessmentPending();
        }
    }
    // Finalization is for ordinary projects whose passes ended without error but left clips open.
    // If it fails, that is logged and the grid is still shown.
    if (current && !userCancelled() && !handoffToCaller && !isScoped(projectId) && !outcome.error &&
        !outcome.complete) {
        // Starting at -50 lets the first callback refresh even at done 0, since 0 > -1. After that
        // the next refresh is due at 50, then at 100 if callbacks arrive at those counts, and also
        // when done equals total.
        qint64 lastRefreshed = -50;
        std::optional<async::SharedFuture<void>> pending;
        try {
            co_await service->finalizeResults(projectId, [&](qint64 phase, qint64 done, qint64 total) {
                if (stale()) return;
                // A new refresh waits until the previous one is ready, so at most one runs at a
                // time and awaiting the last one below covers them all.
                if ((!pending || pending->isReady()) && (done == total || done > lastRefreshed + 49)) {
                    lastRefreshed = done;
                    pending = async::SharedFuture<void>(refreshCounts());
                }
                progress.showFinalization(phase, done, total);
            });
        } catch (...) {
            qDebug().noquote() << QStringLiteral("EncryptedAssessmentRunner(%1): finalization deferred: %2")
                                      .arg(projectId, errorText(std::current_exception()));
        }
        // The refresh uses this frame's locals by reference and must end before they go. The extra
        // refresh after it picks up counts from callbacks that were skipped.
        if (pending) co_await *pending;
        if (!stale()) co_await refreshCounts();
    }
    if (!visitEnded()) {
        if (userCancelled())
            co_await settle();
        else if (handoffToCaller)
            state::notifierOf(_container, assessmentSettledProvider).markSettled(projectId);
        else
            co_await _showGrid(project, generation, shownBefore);
    }
    // Set after the grid is shown, and only for a visit still in place. Hand-off callers got the
    // same message through the exception above.
    if (outcome.keyServiceUnreachable && !handoffToCaller && !visitEnded() && !userCancelled())
        appState.setError(messages.keyServiceUnreachable());
}

namespace {

// The project's clips again, or none (printed) when the reload fails.
QCoro::Task<std::optional<QList<RecoveredClip>>> reloadClips(
    std::shared_ptr<const EncryptedPreviewService> service, Project project, bool afterCancel) {
    try {
        // Two statements: GCC 12 runs both arms of a conditional that awaits in each.
        if (isScoped(project.id)) co_return co_await service->reloadScopedClips(project);
        if (afterCancel) co_return co_await service->reloadClipsAfterCancel(project.id);
        co_return co_await service->reloadClipsWithThumbnails(project.id);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("EncryptedAssessmentRunner(%1): %2 failed: %3")
                                  .arg(project.id,
                                       afterCancel ? QStringLiteral("reload after cancel")
                                                   : QStringLiteral("reload"),
                                       errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

}  // namespace

// Ends a visit in a fixed order: clips are set before processing finishes, so the grid does not
// appear with old content, and the project is marked settled last. If both the reload and
// shownBefore are empty, the clips in the app state stay as they are.
QCoro::Task<void> EncryptedAssessmentRunner::_showGrid(Project project, qint64 generation,
                                                       std::optional<QList<RecoveredClip>> shownBefore) {
    auto& appState = state::notifierOf(_container, appStateProvider);
    if (!appState.isCurrentSession(generation, project.id)) co_return;
    auto service = _container.read(encryptedPreviewServiceProvider);
    std::optional<QList<RecoveredClip>> clips = co_await reloadClips(service, project, false);
    // The user may have moved to another project during the reload, and these clips must not land
    // there.
    if (!appState.isCurrentSession(generation, project.id)) co_return;
    // A failed reload puts back the clips the grid showed before the run.
    if (!clips) clips = std::move(shownBefore);
    if (clips) appState.setRecoveredClips(*clips);
    appState.finishProcessing();
    state::notifierOf(_container, assessmentSettledProvider).markSettled(project.id);
    // Missing previews of a scoped project are made after settling, so the grid is already usable
    // meanwhile and a failure here is only logged.
    if (isScoped(project.id) && clips && !clips->isEmpty()) {
        try {
            co_await service->generateMissingPreviews(project, *clips, appState);
        } catch (...) {
            qDebug().noquote() << QStringLiteral(
                                      "EncryptedAssessmentRunner(%1): previews after assessment failed: %2")
                                      .arg(project.id, errorText(std::current_exception()));
        }
    }
}

// Reloads what the cancelled run had achieved so far and marks the project settled, even if the
// reload fails, so the grid is not blocked again by clips still pending.
QCoro::Task<void> EncryptedAssessmentRunner::_settleCancelledVisit(Project project, qint64 generation) {
    auto& appState = state::notifierOf(_container, appStateProvider);
    if (!appState.isCurrentSession(generation, project.id)) co_return;
    const auto clips = co_await reloadClips(_container.read(encryptedPreviewServiceProvider), project, true);
    // If processing has started again during the reload, the clips belong to that newer run and
    // are not replaced.
    if (clips && appState.isCurrentSession(generation, project.id) && !appState.state().isProcessing)
        appState.setRecoveredClips(*clips);
    if (appState.isCurrentSession(generation, project.id))
        state::notifierOf(_container, assessmentSettledProvider).markSettled(project.id);
}
