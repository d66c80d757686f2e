/*
 * Runs the scan of a scoped project from the first search to the published clip list.
 * runScopedImageScan turns away unsupported sources; for a raw device it opens a visit and calls
 * itself again inside it, so both sources end up in imageBranch. That branch searches, hands over
 * to the assessment or runs the finish, then makes thumbnails, classifies and publishes what the
 * store holds. The session and cancel generations read at the start identify the run: they are
 * compared again after the awaited steps, and a mismatch ends it through RunStopped. While the
 * search or the finish is awaited, a timer turns the core's progress into the shown processing
 * state.
 */
#include "workflows/scans/scoped_image_scan.h"

#include <QDateTime>
#include <QDebug>
#include <QSet>

#include "app_localizations.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "services/projects/scan_processing_state.h"
#include "services/projects/scoped_raw_visit.h"
#include "services/projects/scoped_result_calls.h"
#include "services/tesla/scoped_assessment_pending.h"
#include "workflows/scans/thumbnail_passes.h"

bool scopedPipelineSupported(ProjectSource source) {
    return source == ProjectSource::image || source == ProjectSource::rawDevice;
}

std::optional<core_bridge::ScanProgressStatus> readScanProgress(
    const std::function<std::optional<core_bridge::ScanProgressStatus>(const QString&)>& progress,
    const QString& projectId) {
    // The tick runs from a timer: a throwing query there would end the application.
    try {
        return progress(projectId);
    } catch (const std::exception& error) {
        qDebug().noquote() << QLatin1String("scanProgress(") + projectId + QLatin1String(") failed: ") +
                                  QString::fromUtf8(error.what());
    } catch (...) {
        qDebug().noquote() << QLatin1String("scanProgress(") + projectId +
                                  QLatin1String(") failed: unknown error");
    }
    // An empty answer makes the tick return without an update, so after a failed query the last
    // shown progress stays and the next tick asks again.
    return std::nullopt;
}

namespace {

// Ends the run quietly: the user cancelled (state put into its cancelled form) or the visit moved on.
struct RunStopped {};

// Identity and guards of one run. It refers to the app state and the messages without owning them,
// and the timer in withProgress captures this, so the object must stay in place and alive until an
// awaited step has ended.
struct ScopedScanRun {
    AppStateNotifier& appState;
    const AppLocalizations& messages;
    Project project;
    qint64 g = 0;
    qint64 c = 0;
    std::shared_ptr<async::Clock> clock;
    std::chrono::milliseconds started{0};
    // The search and the finishing steps around the check of deleted clips are one phase: one range.
    FindingPhaseFraction finding;

    // Still true after a cancel within the same session, unlike keepGoing. The cleanup after a
    // cancel relies on that difference: it may still load and show clips as long as the project is
    // open.
    bool isCurrent() const { return appState.isCurrentSession(g, project.id); }
    bool keepGoing() const { return isCurrent() && appState.cancelGeneration() == c; }
    // To be called after a co_await and before the next write to the app state, since the user may
    // have cancelled or opened another project in the meantime. It returns only for a run that may
    // go on.
    void stopCheck() const {
        if (keepGoing()) return;
        // A user's cancel stays in view as a stop until the kept clips are loaded.
        if (isCurrent() && !appState.state().isStoppingScan) appState.cancelProcessing();
        throw RunStopped{};
    }

    // The clips the finish's check of deleted clips works for, when the step is the finish.
    struct CheckedList {
        qint64 clips = 0;
        qint64 filenames = 0;
    };

    // Awaits the step while a 250 ms timer maps the core's scan progress into the processing state; the
    // finish's check of deleted clips is shown as its own phase while it runs.
    template <typename T>
    QCoro::Task<T> withProgress(ScopedImageScanBackend& backend, QCoro::Task<T> step,
                                std::optional<CheckedList> finishing = std::nullopt) {
        // Declared before it is assigned, because the tick captures this variable by reference to
        // stop its own timer.
        std::unique_ptr<async::TimerHandle> timer;
        timer = clock->startPeriodic(std::chrono::milliseconds(250), [this, &backend, &timer, finishing] {
            // After a cancel or a change of project a tick must not write: the processing state
            // then belongs to the stop or to another visit.
            if (!isCurrent() || appState.cancelGeneration() != c) {
                if (timer) timer->stop();
                return;
            }
            if (finishing && backend.deletedValidation) {
                std::optional<core_bridge::DeletedValidationProgress> check;
                // A throwing query in a timer would end the application: it reads as no check.
                try {
                    check = backend.deletedValidation(project.id);
                } catch (...) {
                }
                // A total of 0 counts as a check that has not begun, and the tick falls through to
                // the ordinary progress record. With 12 candidates the check's own phase is shown
                // instead.
                if (check && check->candidatesTotal > 0) {
                    appState.updateProcessingState(
                        deletedCheckState(messages, *check, finishing->clips, finishing->filenames,
                                          appState.processingState().value_or(ProcessingState{})));
                    return;
                }
                // Once the check has begun, its phase stays until the step ends.
                if (appState.processingState().value_or(ProcessingState{}).isValidatingDeleted) return;
            }
            const auto record = readScanProgress(backend.progress, project.id);
            if (!record) return;
            // The finish and the search read the same progress record but show it differently: the
            // finish as the preparing phase, the search as its share of the finding phase, with
            // the elapsed time.
            if (finishing) {
                appState.updateProcessingState(
                    preparingPhaseState(messages, *record, finishing->clips, finishing->filenames,
                                        appState.processingState().value_or(ProcessingState{})));
                return;
            }
            appState.updateProcessingState(finding.place(
                messages,
                scanProcessingState(messages, record, record->clipsFound, clock->monotonic() - started),
                record));
        });
        // The outcome is kept, whether value or exception, so that both ways out pass through the
        // timer's reset. The optional also spares T a default constructor.
        std::exception_ptr failure;
        std::optional<T> result;
        try {
            T value = co_await step;
            result.emplace(std::move(value));
        } catch (...) {
            failure = std::current_exception();
        }
        // The timer goes before the caller continues: its callback refers to this frame, and a
        // late tick could overwrite the state the caller sets next.
        timer.reset();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
};

// Binds the operations to the application's bridge. Two of the lambdas are coroutines that use
// their captures, and those live in the std::function, so the returned backend must outlive the
// tasks it starts. imageBranch keeps it as a local for that reason.
ScopedImageScanBackend nativeBackend(std::shared_ptr<MlClassifierNotifier> classifier,
                                     qint64 visitGeneration) {
    auto& bridge = NativeBridge::instance();
    ScopedImageScanBackend backend;
    backend.discover = [&bridge](QString id, QString path) {
        return bridge.scanScopedImageDiscovery(id, path);
    };
    const auto scoped = ScopedResultCalls::native();
    backend.finish = scoped.finish;
    backend.loadClips = scoped.loadClips;
    backend.phaseStatus = scoped.phaseStatus;
    backend.generateThumbnails =
        [&bridge](QString id, QString path, QList<RecoveredClip> clips, std::function<bool()> keepGoing,
                  std::function<void(const QString&, const std::optional<QByteArray>&)> onClip)
        -> QCoro::Task<void> {
        ThumbnailCallbacks callbacks;
        callbacks.onClipDone = onClip;
        co_await bridge.generateThumbnailsBatch(clips, path, keepGoing, id, callbacks);
    };
    backend.classify = [classifier, visitGeneration](
                           std::function<bool()> keepGoing,
                           std::function<void(qint64, qint64)> report) -> QCoro::Task<void> {
        // Without a classifier the run fails at this step, after the thumbnails, and imageBranch
        // reports it like other failures.
        if (!classifier) throw StateError(QStringLiteral("Fresh camera classifier owner missing"));
        co_await classifier->finishFreshVisit(keepGoing, report, QString::number(visitGeneration));
    };
    backend.progress = [&bridge](const QString& id) { return bridge.scanProgress(id); };
    backend.deletedValidation = [&bridge](const QString& id) { return bridge.deletedValidationProgress(id); };
    return backend;
}

// Gives true only once the final clips are published. Failures of the scan steps do not leave as
// exceptions: they become an error text, a pending notice or a cancelled state, and the result is
// false.
QCoro::Task<bool> imageBranch(AppStateNotifier& appState, EncryptedAssessmentRun assessment,
                              std::shared_ptr<MlClassifierNotifier> classifier,
                              const AppLocalizations& messages, Project project, ProjectsNotifier& projects,
                              std::shared_ptr<async::Clock> clock) {
    // Aggregate initialization, so the values must follow the order of the fields: session
    // generation, then cancel generation. The start time and the finding phase keep their defaults
    // here.
    ScopedScanRun run{appState, messages, project, appState.sessionGeneration(), appState.cancelGeneration(),
                      clock};
    auto backend = nativeBackend(classifier, appState.sessionGeneration());
    appState.startProcessing(0, messages.homeOpeningDiskImage(), 0, PreviewAvailability::available);
    run.started = clock->monotonic();
    std::exception_ptr failure;
    bool stopped = false;
    try {
        const auto found =
            co_await run.withProgress(backend, backend.discover(project.id, project.imagePath));
        run.stopCheck();
        if (const auto shown = appState.processingState())
            appState.updateProcessingState(run.finding.searched(messages, *shown));
        // The found clips are published before the longer steps, so the user can see them while
        // the finish or the assessment runs.
        appState.setRecoveredClips(found);
        const bool anyEncrypted =
            std::any_of(found.begin(), found.end(), [](const auto& c) { return c.encrypted; });
        // One encrypted clip sends the whole project to the assessment, and the finish is not
        // called from here. With no assessment to call, the run ends as pending, which is shown as
        // a notice and not as a failed scan.
        if (anyEncrypted) {
            if (!assessment) throw ScopedAssessmentPending();
            co_await assessment(messages, project);
        } else {
            const qint64 filenames = std::count_if(found.begin(), found.end(), [](const RecoveredClip& clip) {
                return clip.originalFilename.has_value();
            });
            // The finish starts by taking the listed clips in hand, the second phase, before its first
            // count comes.
            core_bridge::ScanProgressStatus taking{};
            taking.stage = core_bridge::ScanStage::salvaging;
            taking.stageTotal = static_cast<quint64>(found.size());
            appState.updateProcessingState(
                preparingPhaseState(messages, taking, found.size(), filenames,
                                    appState.processingState().value_or(ProcessingState{})));
            co_await run.withProgress(backend, backend.finish(project.id, project.imagePath),
                                      ScopedScanRun::CheckedList{found.size(), filenames});
        }
        run.stopCheck();
        // The list the finish returns is not used: both ways come together here and read the
        // stored clips. This copy also collects the thumbnails made below.
        QList<RecoveredClip> list = co_await backend.loadClips(project.id, project.imagePath);
        run.stopCheck();
        appState.setRecoveredClips(list);
        // Asked only after the clips are published, so a project whose results are still pending
        // shows its clips along with the notice. A missing status also differs from the expected
        // text and counts as pending.
        const auto status = co_await backend.phaseStatus(project.id);
        run.stopCheck();
        if (status != QStringLiteral("completed")) throw ScopedAssessmentPending();

        QList<RecoveredClip> need;
        QSet<QString> settled;
        for (const auto& clip : list) {
            // An encrypted clip takes part only when it is ready for decryption. An earlier
            // failure is not looked at, so such a clip gets another try here, unlike in
            // needsProjectThumbnail.
            if (clip.isRecoverableResult() && !clip.thumbnailData && !(clip.encrypted && !clip.decryptReady))
                need.append(clip);
        }
        FinishingPhase finishing(
            list.size(),
            std::count_if(list.begin(), list.end(),
                          [](const RecoveredClip& clip) { return clip.originalFilename.has_value(); }),
            need.size());
        auto shown = [&] { return appState.processingState().value_or(ProcessingState{}); };
        if (!need.isEmpty()) {
            // Reports that arrive after a cancel are dropped, or they would replace the cancelled
            // state with progress.
            auto previews = [&](qint64 done) {
                if (!run.keepGoing()) return;
                appState.updateProcessingState(finishing.previews(messages, done, shown()));
            };
            previews(0);
            qint64 made = 0;
            // The callbacks refer to locals of this frame, which holds because the batch is
            // awaited here. They change only the local list; the shown clips get the pictures in
            // one step after the batch.
            co_await backend.generateThumbnails(
                project.id, project.imagePath, need, [&run] { return run.keepGoing(); },
                [&](const QString& clipId, const std::optional<QByteArray>& jpeg) {
                    if (!run.keepGoing()) return;
                    // Settled counts failures too, made only pictures. If 5 clips are needed and 3
                    // give a picture, 1 fails and 1 is never reported, made ends at 3 and settled
                    // at 4. As 4 is less than 5, a background pass is started at the end.
                    settled.insert(clipId);
                    for (auto& clip : list) {
                        if (clip.id != clipId) continue;
                        clip.thumbnailData = jpeg;
                        clip.thumbnailFailed = !jpeg.has_value();
                        break;
                    }
                    if (jpeg) previews(++made);
                });
            run.stopCheck();
            appState.setRecoveredClips(list);
        }
        co_await backend.classify(
            [&run] { return run.keepGoing(); },
            [&](qint64 done, qint64 total) {
                if (!run.keepGoing()) return;
                appState.updateProcessingState(finishing.classified(messages, done, total, shown()));
            });
        run.stopCheck();
        appState.updateProcessingState(finishing.identified(messages, shown()));
        if (classifier) classifier->emitDiagnostic(QStringLiteral("scoped_reload_attempt"));
        // Read once more because thumbnails and classification have run since the last load. From
        // here on the stored clips count, not the local list.
        const auto finalClips = co_await backend.loadClips(project.id, project.imagePath);
        run.stopCheck();
        // The app state and the project list receive the same rows, so both show the same results.
        const ClipList rows(finalClips);
        appState.setRecoveredClips(rows);
        if (classifier)
            classifier->emitDiagnostic(QStringLiteral("scoped_presentation_ready"),
                                       QStringLiteral("applied"));
        appState.finishProcessing();
        projects.updateProjectResults(project.id, rows);
        // Clips the source kept busy get a background pass, so that no card waits for ever.
        if (settled.size() < need.size())
            generateMissingThumbnails(appState, finalClips, project.imagePath, project.id);
        // The background pass is not awaited: the scan counts as completed while the last pictures
        // may still be coming.
        co_return true;
    } catch (const RunStopped&) {
        stopped = true;
    } catch (...) {
        // Only kept for now, as co_await is not allowed inside a handler. The cleanup that has to
        // load clips therefore follows after the try block.
        failure = std::current_exception();
    }

    // Shared by stops and failures: what the store holds replaces the run's partial list. If this
    // load fails too, the clips already shown stay, and without a loaded list keepPicturesComing
    // does nothing. The session is checked on both sides of the await.
    std::optional<QList<RecoveredClip>> reloaded;
    if (run.isCurrent()) {
        try {
            reloaded = co_await backend.loadClips(project.id, project.imagePath);
            if (run.isCurrent()) appState.setRecoveredClips(*reloaded);
        } catch (...) {
        }
    }
    // A cancel keeps what was found: the clips as stored, with the pictures made so far, and a pass for
    // the others, so that no card waits for a picture that nothing makes.
    auto keepPicturesComing = [&] {
        // After a cancel only a disk image gets the background pass; a raw device is left without
        // one.
        if (!reloaded || !run.isCurrent() || project.source != ProjectSource::image) return;
        generateMissingThumbnails(appState, *reloaded, project.imagePath, project.id);
    };
    if (stopped) {
        // stopCheck leaves a stop requested by the user in view. The kept clips have been dealt
        // with by now, so the stop can be brought to its end.
        if (run.isCurrent() && appState.state().isStoppingScan) appState.cancelProcessing();
        keepPicturesComing();
        co_return false;
    }
    if (run.isCurrent()) {
        // A cancel can show up as the core's own cancel error or as another error while the cancel
        // generation has moved on. Both take the else branch and give no error text.
        if (!isScanCancelledError(failure) && appState.cancelGeneration() == run.c) {
            appState.finishProcessing();
            const std::optional<ScopedAssessmentPending> pendingAssessment = scopedAssessmentPending(failure);
            const bool pending = pendingAssessment.has_value();
            // A pending assessment may bring its own notice, which wins over the general text.
            const std::optional<QString> notice = pending ? pendingAssessment->notice : std::nullopt;
            appState.setError(pending
                                  ? notice.value_or(messages.resultsPending())
                                  : messages.homeScanFailed(exportErrorText(messages, errorText(failure))));
        } else {
            appState.cancelProcessing();
            keepPicturesComing();
        }
    }
    co_return false;
}

}  // namespace

// The exception for an unsupported project reaches the caller through the co_await, since this is
// a coroutine.
QCoro::Task<bool> runScopedImageScan(AppStateNotifier& appState, EncryptedAssessmentRun assessment,
                                     std::shared_ptr<MlClassifierNotifier> classifier,
                                     const AppLocalizations& messages, Project project,
                                     ProjectsNotifier& projects, ScopedImageScanOptions options) {
    if (!project.isScoped() || !scopedPipelineSupported(project.source)) {
        throw StateError(QStringLiteral("Scoped image scanning is unavailable for this source"));
    }
    // A raw device comes through here twice: first with rawAdmitted false, which leads on to
    // opening the visit, then from the visit's body with it true. Without the flag the call would
    // go on opening visits.
    if (project.source != ProjectSource::rawDevice || options.rawAdmitted) {
        auto scan = imageBranch(appState, assessment, classifier, messages, project, projects, options.clock);
        const bool completed = co_await scan;
        co_return completed;
    }

    const qint64 g = appState.sessionGeneration();
    const qint64 c = appState.cancelGeneration();
    appState.startProcessing(0, messages.rawReconnectAndCheck(), 0, PreviewAvailability::historicalUnchecked);
    // After a cancel in the same session this stays true while current turns false. Loading the
    // saved clips needs only this one.
    auto sessionCurrent = [&appState, g, id = project.id] { return appState.isCurrentSession(g, id); };
    auto current = [&appState, g, c, id = project.id] {
        return appState.isCurrentSession(g, id) && appState.cancelGeneration() == c;
    };
    auto& bridge = NativeBridge::instance();
    auto backend = bridge.scopedRawVisitBackend(current);
    auto proofs = bridge.scopedContentProofs();
    // The scope is optional: if it cannot be opened, the scan goes on and there is nothing to
    // close later.
    std::optional<quint64> scope;
    try {
        scope = co_await proofs.begin(project.id);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("content proof scope unavailable: ") + errorText(error);
    }
    // The clock's milliseconds are multiplied by 1000: generation 3 at 5000 ms gives
    // scoped-raw-3-5000000.
    const QString visitId =
        QStringLiteral("scoped-raw-%1-%2").arg(g).arg(QDateTime::currentMSecsSinceEpoch() * 1000);
    bool ok = false;
    std::exception_ptr failure;
    try {
        // Arguments built outside the awaited expression: GCC 12 destroys temporaries there twice.
        std::function<QCoro::Task<bool>()> body = [&]() -> QCoro::Task<bool> {
            ScopedImageScanOptions inner = options;
            inner.rawAdmitted = true;
            co_return co_await runScopedImageScan(appState, assessment, classifier, messages, project,
                                                  projects, inner);
        };
        auto visit = withScopedRawVisit<bool>(backend, current, project.id, visitId, project.imagePath,
                                              std::move(body), options.clock);
        ok = co_await visit;
    } catch (...) {
        // Failures of the scan steps have already been shown by imageBranch and arrive as false.
        // What is caught here was thrown around them, for example by the visit itself.
        failure = std::current_exception();
    }
    if (failure) {
        ok = false;
        if (sessionCurrent() && appState.cancelGeneration() == c) {
            appState.finishProcessing();
            const QString text = errorText(failure);
            bool cancelled = false;
            try {
                // Thrown again to sort it by type. The refusal is caught ahead of StateError, so
                // it is reported whatever its text says. Only a StateError with exactly the cancel
                // message stays silent.
                std::rethrow_exception(failure);
            } catch (const ScopedRawHoldRefusal&) {
            } catch (const StateError& e) {
                cancelled = e.message == QLatin1String("operation cancelled");
            } catch (...) {
            }
            if (!cancelled) {
                appState.setError(text.contains(QLatin1String("scoped_raw_reconnect_unavailable"))
                                      ? messages.rawReconnectUnavailable()
                                      : messages.homeScanFailed(exportErrorText(messages, text)));
            }
        }
    }
    // Closed after success and failure alike, once the visit is over. An error in closing is
    // printed and does not change the result.
    if (scope) {
        try {
            co_await proofs.end(*scope);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("content proof scope did not close: ") + errorText(error);
        }
    }
    // A failed or cancelled visit falls back to the clips saved earlier, marked as historical and
    // unchecked. The session is checked again after the load, so they cannot land in another
    // project.
    if (!ok && sessionCurrent()) {
        try {
            const auto saved = co_await bridge.loadScopedRawHistoricalClips(project.id);
            if (sessionCurrent()) appState.setRecoveredClips(saved, PreviewAvailability::historicalUnchecked);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("Saved results for ") + project.id +
                                      QStringLiteral(" unavailable: ") + errorText(error);
        }
    }
    co_return ok;
}
