/*
 * Drives the core's clip classification for a project and mirrors its counters and errors into the
 * notifier's state. A start reserves a run id, refreshes the statistics, starts the core and then
 * polls until the core reports done. runGeneration rises with each start and cancel; code that
 * resumes after a wait compares it with the value it remembered and drops outdated results.
 * liveRunId names the run that still has to end or be cancelled, and the shared alive flag is
 * tested before members are touched after a wait. finishFreshVisit wraps all this for a caller
 * that needs the final outcome.
 */
#include "providers/ml_classifier_provider.h"

#include <QDebug>
#include <QTimer>

#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_bridge.h"

// Non-owning pointers by project id, through which cancelProject finds a notifier. build enters
// the pointer and dispose takes it out.
QHash<QString, MlClassifierNotifier*> MlClassifierNotifier::_instances;

namespace {
// The four counters of the core's statistics, in record order.
MlClassifierStateChanges statsChanges(const core_bridge::MlClassificationStats& stats) {
    return {.labelledHighConf = stats.labelledHighConf,
            .labelledElim = stats.labelledElim,
            .remainingEligible = stats.remainingEligible,
            .noThumbnailUnknown = stats.noThumbnailUnknown};
}
}  // namespace

// Fields left unset in the changes keep their present value.
MlClassifierState MlClassifierState::copyWith(const MlClassifierStateChanges& c) const {
    MlClassifierState next = *this;
    if (c.running) next.running = *c.running;
    if (c.current) next.current = *c.current;
    if (c.total) next.total = *c.total;
    if (c.labelledHighConf) next.labelledHighConf = *c.labelledHighConf;
    if (c.labelledElim) next.labelledElim = *c.labelledElim;
    if (c.remainingEligible) next.remainingEligible = *c.remainingEligible;
    if (c.noThumbnailUnknown) next.noThumbnailUnknown = *c.noThumbnailUnknown;
    if (c.lastError) next.lastError = c.lastError;
    if (c.producerProgress) next.producerProgress = c.producerProgress;
    if (c.statsError) next.statsError = c.statsError;
    // The clear flags are applied last, so a clear wins over a value given in the same change.
    if (c.clearError) next.lastError.reset();
    if (c.clearProducerProgress) next.producerProgress.reset();
    if (c.clearStatsError) next.statsError.reset();
    return next;
}

// The asynchronous calls wait for the bridge to be initialized first; reserving a run id is
// synchronous and does not. The lambdas take their strings by value so that the coroutine still
// owns them after a suspension.
MlClassifierCore MlClassifierCore::native() {
    MlClassifierCore core;
    core.nextMlRunId = [] { return core_api::nextMlRunId(); };
    core.getStats = [](QString projectId) -> QCoro::Task<core_bridge::MlClassificationStats> {
        co_await NativeBridge::instance()._ensureInitialized();
        co_return co_await core_api::getMlClassificationStats(core_api::ProjectId{projectId});
    };
    core.start = [](QString projectId, QString runId) -> QCoro::Task<void> {
        co_await NativeBridge::instance()._ensureInitialized();
        co_await core_api::startMlClassification(core_api::ProjectId{projectId}, runId);
    };
    core.getProgress = [](QString projectId) -> QCoro::Task<core_bridge::MlClassificationProgress> {
        co_await NativeBridge::instance()._ensureInitialized();
        co_return co_await core_api::getMlClassificationProgress(core_api::ProjectId{projectId});
    };
    core.cancel = [](QString projectId, QString runId) -> QCoro::Task<bool> {
        co_await NativeBridge::instance()._ensureInitialized();
        co_return co_await core_api::cancelMlClassification(core_api::ProjectId{projectId}, runId);
    };
    return core;
}

MlClassifierNotifier::MlClassifierNotifier(QString id, MlClassifierCore core,
                                           std::shared_ptr<async::Clock> clock,
                                           MlDiagnosticReceipts* receipts)
    : projectId(std::move(id)), _core(std::move(core)), _clock(std::move(clock)), _receipts(receipts) {}

MlClassifierNotifier::~MlClassifierNotifier() { dispose(); }

void MlClassifierNotifier::dispose() {
    // Makes a second call harmless, since the destructor calls dispose again.
    if (!*_alive) return;
    // Cancels without a state update or receipt, because the notifier is going away.
    cancelCurrentRun(false);
    *_alive = false;
    // A newer notifier for the same project may have taken the entry, which must then stay.
    if (_instances.value(projectId) == this) _instances.remove(projectId);
    _pollTimer.reset();
}

MlClassifierState MlClassifierNotifier::build() {
    _instances.insert(projectId, this);
    std::weak_ptr<bool> alive = _alive;
    // Deferred to the event loop because the refresh updates the state, which does not exist until
    // build has returned.
    QTimer::singleShot(0, [this, alive] {
        if (auto a = alive.lock(); a && *a)
            async::fireAndForget(_refreshStats(), QStringLiteral("classifier stats"));
    });
    return MlClassifierState{};
}

// Takes its fields from the state and members as they are now, so callers store an error before
// they emit. Without a visit id the generation number stands in.
void MlClassifierNotifier::emitDiagnostic(const QString& event, std::optional<QString> reloadResult) {
    MlDiagnosticReceipts::Fields fields;
    if (const auto& p = state().producerProgress) {
        fields.attempted = p->attempted;
        fields.total = p->total;
        fields.done = p->done;
    }
    fields.cancelled = cancelRequested;
    fields.nativeError = state().lastError.has_value();
    fields.statsError = state().statsError.has_value();
    fields.reloadResult = std::move(reloadResult);
    _receipts->emitReceipt(event, runGeneration, projectId, attemptRunId,
                           visitId.value_or(QString::number(runGeneration)), fields);
}

// Stores a failure in lastError instead of throwing; startIfNeeded relies on this to learn whether
// the refresh worked.
QCoro::Task<void> MlClassifierNotifier::_refreshStats() {
    auto alive = _alive;
    const qint64 generation = runGeneration;
    std::optional<core_bridge::MlClassificationStats> stats;
    QString failure;
    try {
        stats = co_await _core.getStats(projectId);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // The local copy of the flag outlives the notifier, so it must be tested before runGeneration,
    // which is a member.
    if (!*alive || runGeneration != generation) co_return;
    if (stats) {
        update(statsChanges(*stats));
    } else {
        qDebug().noquote() << QStringLiteral("MlClassifierNotifier(") + projectId +
                                  QStringLiteral("): stats refresh failed: ") + failure;
        update({.lastError = failure});
    }
}

// Returns true only when the core has started and polling is under way. False covers a failed
// start, a visit that ended, a run already live and a project with nothing to classify.
QCoro::Task<bool> MlClassifierNotifier::startIfNeeded(std::function<bool()> isCurrent, QString visit) {
    if (!isCurrent()) co_return false;
    // liveRunId closes the gap between reserving a run and setting running, when a second call
    // could otherwise start another.
    if (state().running || liveRunId) co_return false;
    auto alive = _alive;
    // An old error has to go first, because lastError is read after the refresh as the result of
    // this attempt.
    update({.clearError = true, .clearProducerProgress = true, .clearStatsError = true});
    // Also outdates a statistics refresh still in flight, such as the one queued by build.
    const qint64 generation = ++runGeneration;
    ++attemptCount;
    attemptGeneration = generation;
    attemptRunId.reset();
    cancelRequested = false;
    visitId = visit;

    QString runId;
    try {
        runId = _core.nextMlRunId();
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("MlClassifierNotifier(") + projectId +
                                  QStringLiteral("): cannot reserve run: ") + errorText(error);
        update({.lastError = errorText(error)});
        emitDiagnostic(QStringLiteral("classifier_start_failed"));
        co_return false;
    }
    // Set before the first wait so that a cancel meanwhile can find the run. attemptRunId stays
    // after liveRunId is reset, so later receipts can still name the attempt.
    liveRunId = attemptRunId = runId;
    emitDiagnostic(QStringLiteral("classifier_start_requested"));

    co_await _refreshStats();
    if (!*alive || runGeneration != generation) co_return false;
    if (state().lastError) {
        liveRunId.reset();
        emitDiagnostic(QStringLiteral("classifier_start_failed"));
        co_return false;
    }
    if (!isCurrent()) {
        cancelCurrentRun(true);
        co_return false;
    }
    // Nothing is left to classify, so the core is not started; the receipt records a completed run
    // of 0 out of 0.
    if (state().remainingEligible <= 0) {
        liveRunId.reset();
        MlDiagnosticReceipts::Fields fields;
        fields.attempted = 0;
        fields.total = 0;
        fields.done = true;
        _receipts->emitReceipt(QStringLiteral("classifier_zero_eligible_completed"), generation, projectId,
                               attemptRunId, visit, fields);
        co_return false;
    }
    std::optional<QString> startError;
    try {
        co_await _core.start(projectId, runId);
    } catch (const std::exception& error) {
        startError = errorText(error);
    }
    if (!*alive) co_return false;
    if (startError) {
        qDebug().noquote() << QStringLiteral("MlClassifierNotifier(") + projectId +
                                  QStringLiteral("): start failed: ") + *startError;
        // Another run may be live by now, so only this run's own id is released.
        if (liveRunId == runId) liveRunId.reset();
        if (runGeneration == generation) {
            update({.lastError = *startError});
            emitDiagnostic(QStringLiteral("classifier_start_failed"));
        }
        co_return false;
    }
    if (runGeneration == generation && liveRunId == runId && isCurrent()) {
        update({.running = true, .current = 0, .total = 0, .clearError = true});
        _startPolling();
        co_return true;
    }
    // The core has started a run that is no longer wanted. If the id is still live, the normal
    // cancel handles it. If not, an earlier cancel was sent while the start was still pending, so
    // it is sent again for this id.
    if (liveRunId == runId) {
        cancelCurrentRun(true);
    } else {
        _requestCancel(runId);
    }
    co_return false;
}

void MlClassifierNotifier::_startPolling() {
    _pollTimer.reset();
    std::weak_ptr<bool> alive = _alive;
    _pollTimer = _clock->startPeriodic(std::chrono::milliseconds(500), [this, alive] {
        if (auto a = alive.lock(); a && *a) async::fireAndForget(_poll(), QStringLiteral("classifier poll"));
    });
    // The first poll runs at once instead of after the first 500 ms.
    async::fireAndForget(_poll(), QStringLiteral("classifier poll"));
}

QCoro::Task<void> MlClassifierNotifier::_poll() {
    auto alive = _alive;
    const qint64 generation = runGeneration;
    // Allows one poll per generation at a time. If a poll takes 1200 ms, the ticks at 500 and 1000
    // ms return here and the one at 1500 ms polls again.
    if (_pollingGeneration == generation) co_return;
    _pollingGeneration = generation;
    // Removes only its own mark, since a poll of a newer generation may have put its number there.
    auto release = [this, generation] {
        if (_pollingGeneration == generation) _pollingGeneration.reset();
    };
    std::optional<core_bridge::MlClassificationProgress> progress;
    QString progressError;
    try {
        progress = co_await _core.getProgress(projectId);
    } catch (const std::exception& error) {
        progressError = errorText(error);
    }
    if (!*alive) co_return;
    if (runGeneration != generation) {
        release();
        co_return;
    }
    if (!progress) {
        // The cancel raises runGeneration, but release compares the captured number and so still
        // frees the mark.
        cancelCurrentRun(true);
        update({.lastError = progressError});
        emitDiagnostic(QStringLiteral("classifier_poll_failed"));
        release();
        co_return;
    }
    MlClassifierStateChanges changes{.running = !progress->done,
                                     .current = progress->attempted,
                                     .total = progress->total,
                                     .producerProgress = *progress};
    // The error follows the latest progress: a report without one clears what an earlier poll
    // stored.
    if (progress->error) {
        changes.lastError = progress->error;
    } else {
        changes.clearError = true;
    }
    update(changes);
    // The run is over, so a later cancel finds no id to send and no more ticks arrive. The polling
    // mark stays until the statistics are in, which keeps finishFreshVisit waiting for them.
    if (progress->done) {
        liveRunId.reset();
        _pollTimer.reset();
    }
    std::optional<core_bridge::MlClassificationStats> stats;
    QString statsFailure;
    try {
        stats = co_await _core.getStats(projectId);
    } catch (const std::exception& error) {
        statsFailure = errorText(error);
    }
    if (!*alive) co_return;
    if (runGeneration != generation) {
        release();
        co_return;
    }
    if (stats) {
        auto statsUpdate = statsChanges(*stats);
        statsUpdate.clearStatsError = true;
        update(statsUpdate);
    } else {
        // Kept apart from lastError: failed statistics do not stop the run, and the next
        // successful read clears the error.
        update({.statsError = statsFailure});
    }
    // Emitted after the statistics so that the receipt shows whether they failed.
    if (progress->done) emitDiagnostic(QStringLiteral("classifier_terminal"));
    release();
}

// Raising the generation comes first and happens even without a live run, so waiting polls and
// refreshes drop their results. The id is cleared before the request goes out, so a repeated call
// sends no second cancel for that run.
void MlClassifierNotifier::cancelCurrentRun(bool updateState) {
    ++runGeneration;
    _pollTimer.reset();
    if (liveRunId) {
        const QString runId = *liveRunId;
        liveRunId.reset();
        cancelRequested = true;
        _requestCancel(runId);
        if (updateState) emitDiagnostic(QStringLiteral("classifier_cancelled"));
    }
    if (updateState) update({.running = false});
}

void MlClassifierNotifier::cancelProject(const QString& projectId) {
    if (auto* notifier = _instances.value(projectId)) notifier->cancelCurrentRun(true);
}

void MlClassifierNotifier::_requestCancel(const QString& runId) {
    try {
        // Works only on copies and uses no member, so the request can finish after the notifier is
        // gone, as when dispose sends it. Failures are logged and not passed on.
        auto call = [](MlClassifierCore core, QString project, QString run) -> QCoro::Task<void> {
            try {
                co_await core.cancel(project, run);
            } catch (const std::exception& error) {
                qDebug().noquote() << QStringLiteral("MlClassifierNotifier(") + project +
                                          QStringLiteral("): cancel failed: ") + errorText(error);
            }
        };
        async::fireAndForget(call(_core, projectId, runId), QStringLiteral("classifier cancel"));
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("MlClassifierNotifier(") + projectId +
                                  QStringLiteral("): cancel dispatch failed: ") + errorText(error);
    }
}

// Starts a run, or joins one already live, and returns once it has settled. Problems are thrown
// while the visit is current; once it has ended, the method returns quietly.
QCoro::Task<void> MlClassifierNotifier::finishFreshVisit(std::function<bool()> isCurrent,
                                                         std::function<void(qint64, qint64)> onProgress,
                                                         QString visit) {
    // Keeps the notifier alive across the waits below.
    auto self = shared_from_this();
    const bool started = co_await startIfNeeded(isCurrent, visit);
    if (!isCurrent()) co_return;
    const qint64 generation = runGeneration;
    const std::optional<QString> reserved = liveRunId;
    // A false start is an error only if eligible clips remain: with 5 left and no run it throws,
    // with 0 it goes on and finishes normally.
    if (!started && !state().running && !liveRunId && state().remainingEligible > 0) {
        throw StateError(QStringLiteral("Camera classification could not start"));
    }
    while (true) {
        // Settled means not running, no live id and no poll of this generation still fetching
        // statistics.
        if (!state().running && !liveRunId && _pollingGeneration != generation) break;
        if (runGeneration == generation) {
            if (isCurrent()) {
                onProgress(state().current, state().total);
                co_await _clock->sleep(std::chrono::milliseconds(100));
                continue;
            }
            // Cancels only if the live id is still the one seen after the start; a run that
            // finished meanwhile has already released it.
            if (liveRunId == reserved) cancelCurrentRun(true);
            co_return;
        }
        if (isCurrent()) throw StateError(QStringLiteral("Camera classification visit changed"));
        co_return;
    }
    if (!isCurrent()) co_return;
    // Needed again after the loop, because a cancel also meets the exit condition, which is tested
    // before the generation.
    if (runGeneration != generation) throw StateError(QStringLiteral("Camera classification visit changed"));
    onProgress(state().current, state().total);
    // Being done is not enough: 8 attempts out of 10 throws, 10 out of 10 passes. Without any
    // progress, as with zero eligible clips, the check is skipped.
    if (const auto& p = state().producerProgress; p && (!p->done || p->attempted != p->total)) {
        throw StateError(QStringLiteral("Camera classification attempts did not complete"));
    }
    if (state().lastError) throw StateError(*state().lastError);
    if (state().statsError) throw StateError(*state().statsError);
}

const state::NotifierProviderFamily<MlClassifierNotifier, QString> mlClassifierProvider(
    QStringLiteral("mlClassifier"),
    [](const QString& projectId) { return std::make_shared<MlClassifierNotifier>(projectId); },
    state::Lifetime::keepAlive);
