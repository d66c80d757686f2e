#include "workflows/scans/project_scan.h"

#include <QDebug>
#include <QFileInfo>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/native_bridge/native_errors.h"
#include "services/projects/scan_processing_state.h"
#include "services/projects/scoped_raw_visit.h"
#include "services/tesla/scoped_assessment_pending.h"

QSet<QString> ProjectScan::_running;

ProjectScanBackend ProjectScanBackend::native() {
    auto& bridge = NativeBridge::instance();
    ProjectScanBackend b;
    b.beginHold = [](QString projectId, QString path) -> QCoro::Task<ProjectScanHold> {
        auto starting = RawDeviceSession::begin(projectId, path);
        std::shared_ptr<RawDeviceSession> session = co_await starting;
        ProjectScanHold hold;
        hold.hold = session->hold.value_or(core_bridge::RawDeviceHold::notRawDevice);
        hold.holder = session->holder;
        hold.end = [session]() -> QCoro::Task<void> { co_await session->end(); };
        co_return hold;
    };
    b.cancelHoldStart = [](const QString& projectId) { RawDeviceSession::cancelPending(projectId); };
    b.scan = [&bridge](QString path, QString id) { return bridge.scanDiskImage(path, id); };
    b.clipCounts = [&bridge](QString id) -> QCoro::Task<core_bridge::ClipCounts> {
        co_await bridge._ensureInitialized();
        co_return co_await core_api::getClipCounts(core_api::ProjectId{id});
    };
    b.progress = [&bridge](const QString& id) { return bridge.scanProgress(id); };
    b.deletedValidation = [&bridge](const QString& id) { return bridge.deletedValidationProgress(id); };
    b.classificationStats = [&bridge](QString id) -> QCoro::Task<core_bridge::MlClassificationStats> {
        co_await bridge._ensureInitialized();
        co_return co_await core_api::getMlClassificationStats(core_api::ProjectId{id});
    };
    b.finalize = [&bridge](QString id, std::function<void(qint64, qint64, qint64)> onProgress,
                           std::function<bool()> cancelled) {
        return bridge.finalizeDiscoveredResults(id, std::move(onProgress), std::move(cancelled));
    };
    b.loadClips = [&bridge](QString id) { return bridge.loadClipsFromDatabase(id, false); };
    b.loadClipsWithThumbnails = [&bridge](QString id) {
        return bridge.loadClipsFromDatabaseWithThumbnails(
            id, LoadClipsOptions{.allowInference = false, .diskCacheFallback = false});
    };
    b.thumbnails = [&bridge](QList<RecoveredClip> clips, QString path, std::function<bool()> keepGoing,
                             QString id, ThumbnailCallbacks callbacks) -> QCoro::Task<void> {
        co_await bridge.generateThumbnailsBatch(std::move(clips), std::move(path), std::move(keepGoing),
                                                std::move(id), std::move(callbacks));
    };
    b.filesystemLabel = [&bridge](QString path) { return bridge.detectFilesystemLabel(path); };
    b.failureReason = [&bridge](QString text) { return bridge.scanFailureReason(text); };
    return b;
}

namespace {

void print(const QString& line) { qDebug().noquote() << line; }

StateError scanCancelled() { return StateError(QStringLiteral("scan cancelled")); }

// What the progress timer and the clip-count answers share; it outlives the run when a query is late.
struct Progress {
    qint64 ticks = 0;
    bool countInFlight = false;
    qint64 clipsFound = 0;
    qint64 encryptedFound = 0;
    qint64 fallbackTotal = 0;
    bool holdPending = false;
    bool holdCancelAsked = false;
    FindingPhaseFraction finding;
};

struct ProjectScanRun {
    AppStateNotifier& appState;
    const AppLocalizations& messages;
    ProjectsNotifier& projects;
    EncryptedAssessmentRun assessment;
    Project project;
    ProjectScanBackend backend;
    std::shared_ptr<async::Clock> clock;
    qint64 g = 0;
    // Set just before the hold is asked for; a cancel after that moves the notifier's.
    qint64 c = 0;
    std::chrono::milliseconds started{0};
    std::shared_ptr<Progress> shared = std::make_shared<Progress>();

    bool current() const { return appState.isCurrentSession(g, project.id); }
    bool cancelled() const { return appState.cancelGeneration() != c; }
    bool keepGoing() const { return current() && !cancelled(); }
    // A user's cancel ends the run the way a cancelled scan does.
    void cancelCheck() const {
        if (current() && cancelled()) throw scanCancelled();
    }

    void progressStep() {
        auto s = shared;
        ++s->ticks;
        if (s->ticks % 5 == 0 && !s->countInFlight) {
            s->countInFlight = true;
            auto query = [](ProjectScanBackend b, std::shared_ptr<Progress> p,
                            QString id) -> QCoro::Task<void> {
                try {
                    auto asking = b.clipCounts(id);
                    const core_bridge::ClipCounts counts = co_await asking;
                    p->clipsFound = counts.clipsFound;
                    p->encryptedFound = counts.encryptedFound;
                } catch (...) {
                    print(QStringLiteral("pollClipsFound failed: ") + errorText(std::current_exception()));
                }
                p->countInFlight = false;
            };
            async::fireAndForget(query(backend, s, project.id), QStringLiteral("Clip count poll"));
        }
        const auto record = backend.progress(project.id);
        if (record && record->totalBytes > 0) s->fallbackTotal = narrowToSigned(record->totalBytes);
        // A cancel while the drive is still being taken asks the core to stop waiting for it.
        if (cancelled()) {
            if (s->holdPending && !s->holdCancelAsked) {
                s->holdCancelAsked = true;
                backend.cancelHoldStart(project.id);
            }
            return;
        }
        ScanProgressExtras extras;
        extras.deletedStatus = backend.deletedValidation(project.id);
        extras.encryptedFound = s->encryptedFound;
        extras.fallbackTotalBytes = s->fallbackTotal;
        appState.updateProcessingState(s->finding.place(
            messages,
            scanProcessingState(messages, record, s->clipsFound, clock->monotonic() - started, extras),
            record));
    }

    ProcessingState finishingState(qint64 totalClips, qint64 filenames, qint64 analysed) const {
        ProcessingState next;
        next.totalClips = totalClips;
        next.filenamesRecovered = filenames;
        next.clipsAnalyzed = analysed;
        next.canCancel = true;
        return next;
    }

    QCoro::Task<void> _processClips(QList<RecoveredClip> clips) {
        ClipList working(clips);
        const qint64 total = working.size();
        qint64 filenames = 0;
        qint64 thumbnailsMade = 0;
        qint64 analysed = 0;
        try {
            auto asking = backend.classificationStats(project.id);
            const core_bridge::MlClassificationStats stats = co_await asking;
            analysed = stats.labelledHighConf + stats.labelledElim;
        } catch (...) {
            print(QStringLiteral("Processing: getMlClassificationStats failed: ") +
                  errorText(std::current_exception()));
        }
        if (!current()) co_return;
        cancelCheck();
        for (const RecoveredClip& clip : working) filenames += clip.originalFilename.has_value();

        bool anyEncrypted = false;
        for (const RecoveredClip& clip : working) anyEncrypted |= clip.encrypted;
        if (anyEncrypted) {
            const qint64 before = appState.cancelGeneration();
            if (!assessment) throw ScopedAssessmentPending();
            auto handOff = assessment(messages, project);
            co_await handOff;
            if (!current()) co_return;
            if (appState.cancelGeneration() != before) throw scanCancelled();
        } else {
            std::function<void(qint64, qint64, qint64)> onProgress =
                [this, total, filenames, analysed](qint64 phase, qint64 done, qint64 all) {
                    if (!keepGoing()) return;
                    ProcessingState next = finishingState(total, filenames, analysed);
                    next.phase = ProcessingPhase::decryptingEncrypted;
                    next.progress = all == 0 ? 0.0 : double(done) / double(all);
                    next.message = messages.automaticSalvageProgress(done, all);
                    next.progressIndeterminate = all == 0;
                    next.phaseNumber = int(phase);
                    next.phaseTotal = 4;
                    next.phaseTitle = phase == 3 ? messages.processingPipelineChecking()
                                                 : messages.processingPipelineFinishing();
                    appState.updateProcessingState(next);
                };
            std::function<bool()> stop = [this] { return !keepGoing(); };
            auto finishing = backend.finalize(project.id, std::move(onProgress), std::move(stop));
            co_await finishing;
            if (!current()) co_return;
            cancelCheck();
        }

        auto loading = backend.loadClips(project.id);
        const QList<RecoveredClip> fresh = co_await loading;
        working = withFreshFacts(working, fresh);
        if (!current()) co_return;
        cancelCheck();

        QList<RecoveredClip> need;
        QHash<QString, qsizetype> rowOf;
        qint64 encrypted = 0;
        for (qsizetype i = 0; i < working.size(); ++i) {
            const RecoveredClip& clip = working[i];
            rowOf.insert(clip.id, i);
            encrypted += clip.encrypted;
            if (!clip.thumbnailData && !clip.thumbnailFailed && !clip.encrypted) need.append(clip);
        }
        const qint64 needed = need.size();
        auto previewState = [&](qint64 done, qint64 all, bool indeterminate) {
            ProcessingState next = finishingState(total, filenames, analysed);
            next.phase = ProcessingPhase::generatingThumbnails;
            next.progress = all == 0 ? 0.0 : double(done) / double(all);
            next.message = messages.homeGeneratingThumbnail(done, all);
            next.thumbnailsGenerated = thumbnailsMade;
            next.progressIndeterminate = indeterminate;
            next.phaseNumber = 4;
            next.phaseTotal = 4;
            next.phaseTitle = messages.processingPipelineFinishing();
            next.encryptedFound = encrypted;
            return next;
        };
        appState.updateProcessingState(previewState(0, needed, needed == 0));

        ThumbnailCallbacks callbacks;
        callbacks.onClipDone = [&](const QString& clipId, const std::optional<QByteArray>& jpeg) {
            const auto row = rowOf.constFind(clipId);
            if (row == rowOf.constEnd()) return;
            RecoveredClip clip = working[*row];
            if (jpeg) {
                clip.thumbnailData = *jpeg;
                ++thumbnailsMade;
            } else {
                clip.thumbnailFailed = true;
            }
            working.replace(*row, std::move(clip));
        };
        callbacks.onProgress = [&](qint64 done, qint64 all) {
            if (!keepGoing()) return;
            ProcessingState next = previewState(done, all, false);
            if (thumbnailsMade > 0)
                next.recentActivity << messages.homeGeneratedThumbsActivity(thumbnailsMade);
            appState.updateProcessingState(next);
        };
        std::function<bool()> keep = [this] { return keepGoing(); };
        auto making = backend.thumbnails(need, project.imagePath, std::move(keep), project.id, callbacks);
        co_await making;
        if (!current()) co_return;
        cancelCheck();

        try {
            auto reloading = backend.loadClipsWithThumbnails(project.id);
            const QList<RecoveredClip> pictured = co_await reloading;
            working = withFreshFacts(working, pictured);
        } catch (...) {
            print(QStringLiteral("Processing: fact refresh after thumbnails failed: ") +
                  errorText(std::current_exception()));
        }
        if (!current()) co_return;
        cancelCheck();
        projects.updateProjectResults(project.id, working);
        appState.setRecoveredClips(working);
        appState.finishProcessing();
    }

    // Steps after the hold is answered; any failure goes to the caller's handling.
    QCoro::Task<void> scanAndProcess(const ProjectScanHold& hold, std::shared_ptr<TelemetrySink> telemetry,
                                     qint64 imageSize, bool& completionRecorded,
                                     std::unique_ptr<async::TimerHandle>& timer) {
        if (!current() || hold.hold == core_bridge::RawDeviceHold::cancelled || cancelled())
            throw scanCancelled();
        print(QStringLiteral("HomeScreen: Calling NativeBridge.scanDiskImage..."));
        const auto before = clock->monotonic();
        auto scanning = backend.scan(project.imagePath, project.id);
        const QList<RecoveredClip> clips = co_await scanning;
        const auto duration = clock->monotonic() - before;
        const qint64 seconds = duration.count() / 1000;
        print(QStringLiteral("HomeScreen: Scan completed in %1s, found %2 clips")
                  .arg(seconds)
                  .arg(clips.size()));
        completionRecorded = true;
        auto record = [](std::shared_ptr<TelemetrySink> sink, ProjectScanBackend b, ScanDims dims,
                         QString path) -> QCoro::Task<void> {
            auto labelling = b.filesystemLabel(path);
            const QString label = co_await labelling;
            if (sink)
                co_await sink->scanCompleted(dims.kind, dims.sizeBucket, dims.durationBucket,
                                             dims.clipCountBucket, label);
        };
        async::fireAndForget(
            record(telemetry, backend, ScanDims::carve(clips.size(), duration, project.imagePath, imageSize),
                   project.imagePath),
            QStringLiteral("Scan telemetry"));
        timer.reset();

        if (!current()) co_return;
        cancelCheck();
        qint64 encrypted = 0;
        for (const RecoveredClip& clip : clips) encrypted += clip.encrypted;
        ProcessingState done;
        done.phase = ProcessingPhase::scanning;
        done.message = messages.homeScanCompleteMessage(clips.size(), seconds);
        done.totalClips = clips.size();
        done.recentActivity << messages.homeScanCompleteActivity(clips.size());
        done.canCancel = true;
        done.progressIndeterminate = true;
        done.phaseNumber = 1;
        done.phaseTotal = 4;
        done.clipsFound = clips.size();
        done.encryptedFound = encrypted;
        appState.updateProcessingState(done);
        if (clips.isEmpty()) {
            appState.finishProcessing();
            appState.setRecoveredClips(ClipList{});
            co_return;
        }
        auto processing = _processClips(clips);
        co_await processing;
    }

    // A cancel shows the saved clips again; a pending assessment shows them too, with its notice; any
    // other failure leaves the project without clips in view.
    QCoro::Task<void> handleFailure(std::exception_ptr failure, std::shared_ptr<TelemetrySink> telemetry,
                                    bool completionRecorded) {
        const std::optional<ScopedAssessmentPending> pendingAssessment = scopedAssessmentPending(failure);
        const bool pending = pendingAssessment.has_value();
        const std::optional<QString> notice = pending ? pendingAssessment->notice : std::nullopt;
        if (isScanCancelledError(failure) || pending) {
            if (!current()) co_return;
            try {
                auto reloading = backend.loadClipsWithThumbnails(project.id);
                const QList<RecoveredClip> saved = co_await reloading;
                if (current()) appState.setRecoveredClips(saved);
            } catch (...) {
                print((pending ? QStringLiteral("HomeScreen: reload after pending assessment failed: ")
                               : QStringLiteral("HomeScreen: reload after cancel failed: ")) +
                      errorText(std::current_exception()));
            }
            if (!current()) co_return;
            if (pending) {
                appState.finishProcessing();
                appState.setError(notice.value_or(messages.resultsPending()));
            } else {
                // A cancel that did not come through the processing screen (a core-side cancel, a
                // hold given up) would leave the screen up for ever.
                if (appState.state().isProcessing) appState.cancelProcessing();
                appState.cancelScanning();
            }
            co_return;
        }
        const QString text = errorText(failure);
        print(QStringLiteral("HomeScreen: Scan failed with error: ") + text);
        if (!completionRecorded) {
            auto record = [](std::shared_ptr<TelemetrySink> sink, ProjectScanBackend b,
                             QString error) -> QCoro::Task<void> {
                auto classifying = b.failureReason(error);
                const QString reason = co_await classifying;
                if (sink) co_await sink->scanFailed(reason);
            };
            async::fireAndForget(record(telemetry, backend, text), QStringLiteral("Scan telemetry"));
        }
        if (!current()) co_return;
        appState.finishProcessing();
        appState.setError(messages.homeScanFailed(text));
        appState.setRecoveredClips(ClipList{});
    }
};

}  // namespace

QCoro::Task<void> ProjectScan::runScan(std::shared_ptr<TelemetrySink> telemetry, AppStateNotifier& appState,
                                       EncryptedAssessmentRun assessment,
                                       std::shared_ptr<MlClassifierNotifier> classifier,
                                       const AppLocalizations& messages, Project project,
                                       ProjectsNotifier& projects, ProjectScanOptions options) {
    if (project.isScoped()) {
        auto scoped = runScopedImageScan(appState, assessment, classifier, messages, project, projects);
        co_await scoped;
        co_return;
    }
    // The core scans a project once at a time; a second start would only fail as busy.
    if (_running.contains(project.id)) {
        print(QStringLiteral("HomeScreen: a scan of ") + project.id + QStringLiteral(" is already running"));
        co_return;
    }
    _running.insert(project.id);
    const QString id = project.id;
    struct Release {
        QString projectId;
        ~Release() { ProjectScan::_running.remove(projectId); }
    } release{id};

    ProjectScanRun run{appState,     messages,
                       projects,     std::move(assessment),
                       project,      options.backend ? *options.backend : ProjectScanBackend::native(),
                       options.clock};
    run.g = appState.sessionGeneration();
    run.c = appState.cancelGeneration();
    appState.startProcessing(0, messages.homeOpeningDiskImage(), 0, PreviewAvailability::available);
    {
        ProcessingState preparing;
        preparing.phase = ProcessingPhase::scanning;
        preparing.message = messages.scanStagePreparing();
        preparing.canCancel = true;
        preparing.progressIndeterminate = true;
        preparing.phaseNumber = 1;
        preparing.phaseTotal = 4;
        preparing.phaseTitle = messages.processingPipelineFinding();
        appState.updateProcessingState(preparing);
    }
    print(QStringLiteral("HomeScreen: Starting scan of ") + project.imagePath);
    qint64 imageSize = 0;
    const QFileInfo file(project.imagePath);
    if (file.exists()) {
        imageSize = file.size();
        print(QStringLiteral("HomeScreen: Image size: %1 GB")
                  .arg(double(imageSize) / double(1LL << 30), 0, 'f', 2));
    }
    run.shared->fallbackTotal = imageSize;

    run.started = run.clock->monotonic();
    run.progressStep();
    std::unique_ptr<async::TimerHandle> timer;
    timer = run.clock->startPeriodic(std::chrono::milliseconds(100), [&run, &timer] {
        if (!run.current()) {
            if (timer) timer->stop();
            return;
        }
        run.progressStep();
    });

    run.c = appState.cancelGeneration();
    run.shared->holdPending = true;
    ProjectScanHold hold;
    std::exception_ptr failure;
    try {
        auto holding = run.backend.beginHold(project.id, project.imagePath);
        hold = co_await holding;
    } catch (...) {
        failure = std::current_exception();
    }
    run.shared->holdPending = false;
    if (!failure)
        appState.setScanSourceInUse(run.g, project.id, hold.hold == core_bridge::RawDeviceHold::refused,
                                    hold.holder);

    bool completionRecorded = false;
    if (!failure) {
        try {
            auto work = run.scanAndProcess(hold, telemetry, imageSize, completionRecorded, timer);
            co_await work;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::exception_ptr handlingFailure;
    if (failure) {
        timer.reset();
        try {
            auto handling = run.handleFailure(failure, telemetry, completionRecorded);
            co_await handling;
        } catch (...) {
            handlingFailure = std::current_exception();
        }
    }
    timer.reset();
    if (hold.end) {
        try {
            auto ending = hold.end();
            co_await ending;
        } catch (...) {
            print(QStringLiteral("HomeScreen: raw-device hold did not end: ") +
                  errorText(std::current_exception()));
        }
    }
    if (handlingFailure) std::rethrow_exception(handlingFailure);
}
