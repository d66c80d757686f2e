/*
 * Lists the clips still present on a mounted drive or in a disk image and carries them on to the
 * encrypted assessment. startLiveDecryptProject creates and opens a project;
 * LiveDecryptRunner::run then lists its clips, stores them as the project's results and either
 * awaits the assessment runner or, with nothing encrypted, fills the grid itself and marks the
 * project settled. The run notes the session generation at its start and checks it after its own
 * waits, so a late listing does not write over another session. The helpers ahead of the runner
 * turn drives into picker rows, choose the preselected row and word the failures.
 */
#include "workflows/tesla/live_decrypt.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <algorithm>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "providers/telemetry_providers.h"
#include "providers/tesla_auth_provider.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/native_bridge/native_bridge.h"
#include "services/native_bridge/native_errors.h"
#include "workflows/tesla/encrypted_assessment_runner.h"
#include "workflows/tesla/encrypted_preview_service.h"

// Hashes the mount point alone because operator== compares nothing else; adding the label or size
// would give equal targets different hashes and break lookups in hashed containers.
size_t qHash(const MountedTarget& target, size_t seed) noexcept { return qHash(target.mountPoint, seed); }

QList<MountedTarget> mountedTargetsFrom(const QList<ExternalDrive>& drives) {
    QList<MountedTarget> out;
    for (const ExternalDrive& drive : drives) {
        // Set once a partition has given a row. A drive with one mounted and one unmounted
        // partition yields one row, and the drive's own mount point is then left out.
        bool added = false;
        for (const ExternalPartition& p : drive.partitions) {
            if (!p.mountPoint || p.mountPoint->isEmpty()) continue;
            const bool unlabelled = !p.label || p.label->isEmpty();
            // The partition size is unsigned: 2^63 or more would turn negative in qint64, so it is
            // capped at the largest qint64.
            const qint64 size = p.sizeBytes > quint64(std::numeric_limits<qint64>::max())
                                    ? std::numeric_limits<qint64>::max()
                                    : qint64(p.sizeBytes);
            // The drive's Tesla flag carries over to each of its mounted partitions, so two of
            // them give two recommended rows even when neither has its own flag.
            out.append({unlabelled ? drive.name : *p.label, *p.mountPoint, size,
                        p.isRecommended || drive.isTeslaDrive});
            added = true;
        }
        if (!added && drive.mountPoint && !drive.mountPoint->isEmpty())
            out.append({drive.name, *drive.mountPoint, drive.sizeBytes, drive.isTeslaDrive});
    }
    // Recommended B and C with plain A come out as B, C, A. Rows equal in both keys keep the order
    // in which the drives were listed.
    std::stable_sort(out.begin(), out.end(), [](const MountedTarget& a, const MountedTarget& b) {
        if (a.recommended != b.recommended) return a.recommended;
        return a.label < b.label;
    });
    return out;
}

// Relies on the order of mountedTargetsFrom, where the first recommended row is also the first of
// them by label. Two rows without a recommendation select nothing.
std::optional<MountedTarget> preselectedTarget(const QList<MountedTarget>& targets) {
    for (const MountedTarget& t : targets)
        if (t.recommended) return t;
    if (targets.size() == 1) return targets.first();
    return std::nullopt;
}

// Splits at both separators on every platform: "C:\a\b.img" gives "b.img", "/media/usb/" gives
// "usb", and "/" has no parts and comes back whole.
QString pathBasename(const QString& path) {
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    const QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

// Chooses the message by marker texts found anywhere in the error, and the first match wins: an
// error holding both "IO error:" and "File not found:" is worded as an image that cannot be
// opened. If a marker changes at its source, the error falls through to the general message.
QString describeLiveDecryptFailure(const QString& error, const AppLocalizations& m) {
    if (error.contains(QLatin1String("Invalid filesystem:"))) return m.liveDecryptErrorNotFatVolume(error);
    if (error.contains(QLatin1String("IO error:"))) return m.liveDecryptErrorCannotOpenImage(error);
    if (error.contains(QLatin1String("Access denied:")) || error.contains(QLatin1String("File not found:")))
        return m.liveDecryptErrorDriveUnreadable(error);
    return m.homeScanFailed(error);
}

const state::Provider<std::function<QCoro::Task<QList<ExternalDrive>>()>> externalDrivesLoaderProvider(
    QStringLiteral("externalDrivesLoader"),
    [](state::Ref&) -> std::function<QCoro::Task<QList<ExternalDrive>>()> {
        return [] { return NativeBridge::instance().getExternalDrives(); };
    });

// QDir::exists asks for a directory, so a path that names a file gives false.
QCoro::Task<bool> LiveDecryptScanService::isMounted(QString path) const { co_return QDir(path).exists(); }

QCoro::Task<QList<RecoveredClip>> LiveDecryptScanService::scanMountedDrive(QString path,
                                                                           QString projectId) const {
    co_return co_await NativeBridge::instance().scanMountedDrive(path, projectId);
}

QCoro::Task<QList<RecoveredClip>> LiveDecryptScanService::scanImageLiveClips(QString path,
                                                                             QString projectId) const {
    co_return co_await NativeBridge::instance().scanImageLiveClips(path, projectId);
}

const state::Provider<std::shared_ptr<const LiveDecryptScanService>> liveDecryptScanServiceProvider(
    QStringLiteral("liveDecryptScanService"),
    [](state::Ref&) { return std::make_shared<const LiveDecryptScanService>(); });

const state::Provider<std::shared_ptr<LiveDecryptRunner>> liveDecryptRunnerProvider(
    QStringLiteral("liveDecryptRunner"),
    [](state::Ref& ref) { return std::make_shared<LiveDecryptRunner>(ref.container()); });

namespace {

QCoro::Task<void> recordScanFailure(std::shared_ptr<TelemetrySink> sink, QString error) {
    // Stays in place when the lookup below throws, so the failure is still recorded, only with a
    // general reason. The sink and the text are taken by value because the task runs detached from
    // its caller.
    QString reason = QStringLiteral("other");
    try {
        reason = co_await NativeBridge::instance().scanFailureReason(error);
    } catch (...) {
    }
    if (sink) co_await sink->scanFailed(reason);
}

QCoro::Task<void> recordScanCompleted(std::shared_ptr<TelemetrySink> sink, ScanDims dims) {
    if (sink)
        co_await sink->scanCompleted(dims.kind, dims.sizeBucket, dims.durationBucket, dims.clipCountBucket,
                                     QStringLiteral("unknown"));
}

}  // namespace

// Both the messages and the container are held by reference across the waits and must outlive the
// run. The run has two phases: the listing, then the assessment or the notice that it was skipped.
QCoro::Task<void> LiveDecryptRunner::run(const AppLocalizations& m, Project project) {
    auto& appState = state::notifierOf(_container, appStateProvider);
    auto& projects = state::notifierOf(_container, projectsProvider);
    auto scans = _container.read(liveDecryptScanServiceProvider);
    auto runner = _container.read(encryptedAssessmentRunnerProvider);
    auto telemetry = _container.read(telemetrySinkProvider);
    QElapsedTimer started;
    started.start();
    const bool image = project.source == ProjectSource::imageLive;
    const QString listing = image ? m.decryptImageScanning() : m.mountedDecryptScanning();

    appState.startProcessing(0, listing);
    // Taken before the first wait, so that a session change during a wait makes current() false.
    const qint64 generation = appState.sessionGeneration();
    // The listing calls take no progress callback, hence an indeterminate bar for phase 1 of 2.
    if (const auto& ps = appState.processingState())
        appState.updateProcessingState(ps->copyWith({.canCancel = false,
                                                     .phaseNumber = 1,
                                                     .phaseTitle = listing,
                                                     .phaseTotal = 2,
                                                     .progressIndeterminate = true}));
    auto current = [&] { return appState.isCurrentSession(generation, project.id); };

    QList<RecoveredClip> clips;
    std::exception_ptr failure;
    try {
        // Two statements: GCC 12 runs both arms of a conditional that awaits in each.
        if (image)
            clips = co_await scans->scanImageLiveClips(project.imagePath, project.id);
        else
            clips = co_await scans->scanMountedDrive(project.imagePath, project.id);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is recorded even when the user has moved on, but only the current session gets
    // its screen changed. It is not thrown again, so a caller sees this run complete normally.
    if (failure) {
        const QString error = errorText(failure);
        qDebug().noquote() << QStringLiteral("LiveDecryptRunner(%1): scan failed: %2").arg(project.id, error);
        async::fireAndForget(recordScanFailure(telemetry, error), QStringLiteral("Scan failure telemetry"));
        if (current()) {
            appState.setRecoveredClips({});
            appState.finishProcessing();
            appState.setError(describeLiveDecryptFailure(error, m));
        }
        co_return;
    }
    // A listing that arrives for a session already left is dropped whole: no completion telemetry,
    // no stored results, no assessment.
    if (!current()) co_return;
    const qint64 found = clips.size();
    async::fireAndForget(
        recordScanCompleted(telemetry,
                            ScanDims::live(found, std::chrono::milliseconds(started.elapsed()), image)),
        QStringLiteral("Scan telemetry"));
    const qint64 encrypted =
        std::count_if(clips.begin(), clips.end(), [](const RecoveredClip& c) { return c.encrypted; });
    // Built fresh, not copied from the running state, so a field not set here returns to its
    // default.
    ProcessingState state;
    state.phase = ProcessingPhase::scanning;
    state.message = image ? m.decryptImageFound(found) : m.mountedDecryptFound(found);
    state.recentActivity = {state.message};
    state.totalClips = found;
    state.filenamesRecovered = found;
    state.clipsFound = found;
    state.encryptedFound = encrypted;
    state.canCancel = false;
    state.progressIndeterminate = true;
    state.phaseNumber = 1;
    state.phaseTotal = 2;
    state.phaseTitle = listing;
    appState.updateProcessingState(state);
    // Stored ahead of the branch, so the listing is kept with the project whether or not an
    // assessment follows.
    projects.updateProjectResults(project.id, clips);

    if (encrypted > 0) {
        // From here the assessment runner is in charge: this method neither fills the grid nor
        // marks the project settled on this path, and a failure passes through the await to the
        // caller.
        auto assessing = runner->run(m, project, false);
        co_await assessing;
        co_return;
    }
    ProcessingState skipped;
    skipped.message = m.processingAssessmentSkipped();
    skipped.phaseTitle = skipped.message;
    skipped.totalClips = found;
    skipped.filenamesRecovered = found;
    skipped.clipsFound = found;
    skipped.canCancel = false;
    skipped.progressIndeterminate = true;
    skipped.phaseNumber = 2;
    skipped.phaseTotal = 2;
    appState.updateProcessingState(skipped);
    // An empty listing needs no reload. When the reload throws, the assignment has not happened,
    // so clips still holds the listed rows and the grid shows those.
    if (!clips.isEmpty()) {
        try {
            auto service = _container.read(encryptedPreviewServiceProvider);
            clips = co_await service->reloadClipsWithThumbnails(project.id);
        } catch (...) {
            qDebug().noquote() << QStringLiteral("LiveDecryptRunner(%1): reload failed: %2")
                                      .arg(project.id, errorText(std::current_exception()));
        }
    }
    // Checked again because the reload waited; a run left in that time does not mark the project
    // settled.
    if (!current()) co_return;
    appState.setRecoveredClips(clips);
    appState.finishProcessing();
    state::notifierOf(_container, assessmentSettledProvider).markSettled(project.id);
}

QCoro::Task<void> startLiveDecryptProject(state::ProviderContainer& container, const AppLocalizations& m,
                                          QString label, QString path, ProjectSource source) {
    auto& projects = state::notifierOf(container, projectsProvider);
    auto& appState = state::notifierOf(container, appStateProvider);
    auto runner = container.read(liveDecryptRunnerProvider);
    auto creating = projects.createProject(path, m.decryptDrivePickerProjectName(label), source);
    const Project project = co_await creating;
    // Opened before the run, which takes the session generation at its start and checks it
    // together with this project's id.
    appState.openProject(project);
    auto running = runner->run(m, project);
    co_await running;
}

// With a valid token neither callback is called. After a sign-in the screen is checked before the
// container is touched again, and the token is read anew, because a sign-in that merely returned
// does not prove that one was obtained.
QCoro::Task<bool> readyForLiveDecrypt(state::ProviderContainer& container,
                                      std::function<QCoro::Task<void>()> signIn,
                                      std::function<bool()> mounted) {
    if (!container.read(teslaAuthProvider).validToken()) {
        auto asking = signIn();
        co_await asking;
        if (!mounted()) co_return false;
    }
    co_return container.read(teslaAuthProvider).validToken().has_value();
}
