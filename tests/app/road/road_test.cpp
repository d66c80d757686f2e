#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>

#include "app_localizations.h"
#include "core_api.h"
#include "fixture_files.h"
#include "loop_device.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/application/app_paths.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "services/projects/project_open.h"
#include "state/provider_container.h"
#include "workflows/scans/scoped_image_scan.h"
#include "workflows/scans/thumbnail_passes.h"

namespace {

struct RoadEnvironment {
    QTemporaryDir work;
    QString image;
    RoadEnvironment() {
        qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
        image = work.filePath("teslacam_exfat.img");
        EXPECT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    }
};

QJsonArray registryFile(bool scoped) {
    QFile f(QDir(app_paths::applicationSupportDirectory())
                .filePath(scoped ? "scoped_projects_v1.json" : "projects.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

// Runs the event loop until the condition holds.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A cancel the scoped run finds between its steps, the core not told: the window says it is stopping
// until the clips the run keeps are loaded, at whatever step the run finds it.
TEST(MainRoad, AScopedRunStoppedBetweenItsStepsStopsOnlyOnceItsClipsAreLoaded) {
    RoadEnvironment env;
    const auto& messages = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());
    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project =
        runTask(projects.createScopedProject("everything", "Drive", env.image, ProjectSource::image));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        auto scan = runScopedImageScan(appState, {}, classifier, messages, project, projects);
        co_await scan;
        done = true;
    };
    std::optional<quint64> revisionAtCancel;
    std::optional<quint64> stopEndedAt;
    auto seen = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        if (revisionAtCancel && !s.isStoppingScan && !stopEndedAt) stopEndedAt = s.clipFactsRevision;
    });
    auto started = run();
    appState.requestCancellation();
    appState.cancelProcessing();
    revisionAtCancel = appState.state().clipFactsRevision;
    EXPECT_TRUE(appState.state().isStoppingScan);
    ASSERT_TRUE(eventually([&] { return done; }));
    seen.close();
    ASSERT_TRUE(stopEndedAt.has_value()) << "the stop never ended";
    EXPECT_GT(*stopEndedAt, *revisionAtCancel) << "the stop ended before the kept clips were loaded";
    EXPECT_FALSE(appState.state().isProcessing);
    EXPECT_FALSE(appState.state().isStoppingScan);
    // The project's preview passes hold this test's state: they end before it does.
    runTask(runPreviewPassInOrder(project.id, []() -> QCoro::Task<void> { co_return; }).get(), 120000);
}

// New scoped project, a cancelled scan, a full scan with previews and the classifier, the registry on
// disk, the state rebuilt from it, the project reopened with its results, and the project deleted.
TEST(MainRoad, ScopedImageProjectFromCreationToDeletion) {
    RoadEnvironment env;
    const auto& messages = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());

    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);

    const Project project =
        runTask(projects.createScopedProject("everything", "Drive", env.image, ProjectSource::image));
    ASSERT_TRUE(project.id.startsWith("@scope-v1-")) << project.id.toStdString();
    ASSERT_EQ(registryFile(true).size(), 1) << "the new project is saved at once";
    EXPECT_EQ(projects.state().projects.first().id, project.id);

    // The first run is cancelled while the core scans: no message, the grid, nothing processing.
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    bool firstDone = false;
    std::optional<bool> firstResult;
    auto firstRun = [&]() -> QCoro::Task<void> {
        // Started outside the awaited expression: GCC 12 destroys its default options there twice.
        auto scan = runScopedImageScan(appState, {}, classifier, messages, project, projects);
        firstResult = co_await scan;
        firstDone = true;
    };
    auto first = firstRun();
    runTask(NativeBridge::instance().cancelScan(project.id));
    appState.requestCancellation();
    appState.cancelProcessing();
    // The window says it is stopping until the kept clips are loaded, not that the project is empty.
    EXPECT_TRUE(appState.state().isStoppingScan);
    const quint64 revisionAtCancel = appState.state().clipFactsRevision;
    std::optional<quint64> stopEndedAt;
    auto stopping = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        if (!s.isStoppingScan && !stopEndedAt) stopEndedAt = s.clipFactsRevision;
    });
    ASSERT_TRUE(eventually([&] { return firstDone; }));
    stopping.close();
    ASSERT_TRUE(stopEndedAt.has_value()) << "the stop never ended";
    EXPECT_GT(*stopEndedAt, revisionAtCancel) << "the stop ended before the kept clips were loaded";
    EXPECT_EQ(firstResult, false);
    EXPECT_FALSE(appState.state().errorMessage.has_value()) << appState.state().errorMessage->toStdString();
    EXPECT_FALSE(appState.state().isProcessing);

    // The full run: progress through phase 4, clips with thumbnails, the classifier's run, the registry's
    // counts.
    QSet<int> phasesSeen;
    int phaseFourStates = 0;
    std::optional<qint64> previewsNeeded;
    double findingShown = 0.0;
    double finishingShown = 0.0;
    qint64 analyzedShown = 0;
    auto seen = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        if (s.processingState && s.processingState->phaseNumber)
            phasesSeen.insert(*s.processingState->phaseNumber);
        if (s.isProcessing && s.processingState && s.processingState->phaseNumber == 1 &&
            s.processingState->phaseProgress) {
            // Within the first phase the bar never runs back, from one stage of the core to the next.
            EXPECT_GE(*s.processingState->phaseProgress, findingShown)
                << s.processingState->message.toStdString();
            findingShown = *s.processingState->phaseProgress;
        }
        if (!s.isProcessing || !s.processingState || s.processingState->phaseNumber != 4) return;
        // The last phase's figures agree with the clips the run holds, and its log is its own.
        ++phaseFourStates;
        const ProcessingState& p = *s.processingState;
        qint64 named = 0;
        qint64 needPreviews = 0;
        for (const auto& c : s.recoveredClips) {
            named += c.originalFilename.has_value();
            needPreviews += c.isRecoverableResult() && !c.thumbnailData && !(c.encrypted && !c.decryptReady);
        }
        if (p.message == messages.scanStagePreviews()) {
            // The previews count the clips that needed one when they began; the camera identification
            // every clip.
            if (!previewsNeeded) previewsNeeded = needPreviews;
            EXPECT_EQ(p.totalClips, *previewsNeeded);
        } else {
            EXPECT_EQ(p.totalClips, s.recoveredClips.size());
        }
        // Both steps share one bar that never runs back.
        EXPECT_GE(p.progress, finishingShown) << p.message.toStdString();
        EXPECT_GE(p.clipsAnalyzed, analyzedShown) << p.message.toStdString();
        finishingShown = p.progress;
        analyzedShown = p.clipsAnalyzed;
        EXPECT_EQ(p.filenamesRecovered, named);
        EXPECT_TRUE(p.recentActivity.contains(p.message)) << p.message.toStdString();
    });
    appState.openProject(project);
    const bool completed =
        runTask(runScopedImageScan(appState, {}, classifier, messages, project, projects), 300000);
    ASSERT_TRUE(completed) << appState.state().errorMessage.value_or("").toStdString();
    EXPECT_TRUE(phasesSeen.contains(4));
    EXPECT_GT(phaseFourStates, 0);
    EXPECT_TRUE(previewsNeeded.has_value()) << "previews were made";
    EXPECT_DOUBLE_EQ(finishingShown, 1.0);
    EXPECT_EQ(analyzedShown, appState.state().recoveredClips.size()) << "every clip through the last phase";
    const auto clips = appState.state().recoveredClips;
    const auto recoverable = recoverableResults(clips);
    ASSERT_GE(recoverable.size(), 10);
    for (const auto& c : recoverable) {
        if (c.encrypted || c.thumbnailFailed) continue;
        ASSERT_TRUE(c.thumbnailData.has_value()) << c.id.toStdString();
        EXPECT_TRUE(c.thumbnailData->startsWith("\xff\xd8")) << c.id.toStdString();
    }
    EXPECT_EQ(appState.state().currentScreen, AppScreen::clipsGrid);
    EXPECT_FALSE(classifier->state().running);
    EXPECT_GE(classifier->attemptCount, 1);
    EXPECT_FALSE(classifier->state().lastError.has_value()) << classifier->state().lastError->toStdString();
    // The registry is saved as the counts come in; the scan's last save has every clip, checked.
    ASSERT_TRUE(eventually([&] {
        const QJsonObject entry = registryFile(true).at(0).toObject();
        return entry.value("resultSnapshotStatus").toString() == QStringLiteral("checked") &&
               qint64(entry.value("clipCount").toInt()) == qint64(recoverable.size());
    })) << QJsonDocument(registryFile(true)).toJson().toStdString();
    const QJsonObject saved = registryFile(true).at(0).toObject();
    EXPECT_EQ(saved.value("scanIntent").toString(), QStringLiteral("everything"));

    // The derived views see the clips.
    auto visible = container.listen(visibleClipsProvider, [](const SameClipList*, const SameClipList&) {});
    EXPECT_EQ(container.read(visibleClipsProvider).clips.size(), recoverable.size());
    EXPECT_FALSE(container.read(groupedClipEventsProvider).isEmpty());

    // A background pass fills in thumbnails the shown clips lack.
    QList<RecoveredClip> stripped = clips.toList();
    for (auto& c : stripped) c.thumbnailData.reset();
    appState.setRecoveredClips(stripped);
    runTask(generateMissingThumbnails(appState, stripped, project.imagePath, project.id).get(), 120000);
    int withPicture = 0;
    for (const auto& c : appState.state().recoveredClips) withPicture += c.thumbnailData ? 1 : 0;
    EXPECT_GE(withPicture, 10);

    // A fresh application state rebuilt from the registry on disk.
    appState.closeProject();
    state::ProviderContainer rebuilt;
    auto& reloadedProjects = state::notifierOf(rebuilt, projectsProvider);
    runTask(reloadedProjects.loadProjects());
    ASSERT_EQ(reloadedProjects.state().projects.size(), 1);
    const Project stored = reloadedProjects.state().projects.first();
    EXPECT_EQ(stored.id, project.id);
    EXPECT_EQ(stored.clipCount, recoverable.size());
    EXPECT_EQ(stored.resultSnapshotStatus, QStringLiteral("checked"));
    EXPECT_EQ(stored.scanIntent, std::optional<QString>("everything"));

    // Reopened: the results come back finished, with their stored thumbnails.
    auto& reopenedState = state::notifierOf(rebuilt, appStateProvider);
    reopenedState.openProject(stored);
    const qint64 visit = reopenedState.sessionGeneration();
    ProjectOpenContext context{[&] { return reopenedState.isCurrentSession(visit, stored.id); },
                               [&] { return reopenedState.openCancelledGeneration() == visit; }, [] {},
                               visit};
    const auto opened =
        runTask(loadProjectClipsForOpen(stored, rebuilt.read(projectOpenBackendProvider), context));
    EXPECT_EQ(opened.previewAvailability, PreviewAvailability::available);
    EXPECT_TRUE(opened.resultWorkSettled);
    EXPECT_EQ(recoverableResults(opened.clips).size(), recoverable.size());
    int storedPictures = 0;
    for (const auto& c : opened.clips) storedPictures += c.thumbnailData ? 1 : 0;
    EXPECT_GE(storedPictures, 10);
    reopenedState.setRecoveredClips(opened.clips, opened.previewAvailability);

    // Deleted: its folder goes, a neighbour's folder and everything else stay.
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    const QString folder = local + "/Quintrel/scoped_projects_v1/" + stored.id;
    const QString neighbour = local + "/Quintrel/scoped_projects_v1/@scope-v1-neighbour";
    for (const auto& dir : {folder, neighbour}) {
        ASSERT_TRUE(QDir().mkpath(dir + "/cache"));
        QFile f(dir + "/cache/x.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    reopenedState.closeProject();
    runTask(reloadedProjects.deleteProject(stored.id));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(neighbour + "/cache/x.bin"));
    EXPECT_TRUE(QFileInfo::exists(env.image));
    EXPECT_TRUE(reloadedProjects.state().projects.isEmpty());
    EXPECT_TRUE(registryFile(true).isEmpty());
    testing_support::settleDetachedWork();
}

// The same road on a loop device as a USB-drive project: the scan runs inside an admitted visit that
// holds the drive exclusively, so a second exclusive opener is refused until the visit ends.
TEST(MainRoad, RawDeviceProjectHoldsTheDriveWhileItScans) {
    RoadEnvironment env;
    auto loop = velmora::testing::LoopDevice::attach(env.image.toStdString());
    if (!loop) GTEST_SKIP() << "loop devices cannot be attached here (needs root)";
    const QString device = QString::fromStdString(loop->path());
    const auto& messages = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());

    std::optional<QString> authority;
    for (const auto& drive : runTask(core_api::enumerateExternalDrives())) {
        if (drive.id == device || drive.id == device.section('/', -1)) authority = drive.selectionAuthority;
        for (const auto& p : drive.partitions) {
            if (p.rawPath == device) authority = p.selectionAuthority;
        }
    }
    ASSERT_TRUE(authority) << "the loop device is not listed";

    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project = runTask(projects.createScopedProject("everything", "USB Scan - test", device,
                                                                 ProjectSource::rawDevice, authority));
    ASSERT_EQ(project.source, ProjectSource::rawDevice);

    std::optional<int> secondOpenerErrno;
    auto probe = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        if (secondOpenerErrno || !s.processingState || s.processingState->phaseNumber != 4) return;
        const int fd = ::open(device.toLocal8Bit().constData(), O_RDONLY | O_EXCL);
        secondOpenerErrno = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
    });
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    const bool completed =
        runTask(runScopedImageScan(appState, {}, classifier, messages, project, projects), 300000);
    ASSERT_TRUE(completed) << appState.state().errorMessage.value_or("").toStdString();
    EXPECT_EQ(secondOpenerErrno, EBUSY)
        << "a second exclusive opener is refused while the visit holds the drive";
    EXPECT_GE(recoverableResults(appState.state().recoveredClips).size(), 10);
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDONLY | O_EXCL);
    EXPECT_GE(fd, 0) << "the hold ends with the visit";
    if (fd >= 0) ::close(fd);

    // Reopened without touching the drive: the saved results, marked unchecked.
    appState.openProject(project);
    const qint64 visit = appState.sessionGeneration();
    ProjectOpenContext context{[&] { return appState.isCurrentSession(visit, project.id); },
                               [&] { return appState.openCancelledGeneration() == visit; }, [] {}, visit};
    const auto opened =
        runTask(loadProjectClipsForOpen(project, container.read(projectOpenBackendProvider), context));
    EXPECT_EQ(opened.previewAvailability, PreviewAvailability::historicalUnchecked);
    EXPECT_GE(recoverableResults(opened.clips).size(), 10);
    appState.closeProject();
    runTask(projects.deleteProject(project.id));
    EXPECT_TRUE(projects.state().projects.isEmpty());
    testing_support::settleDetachedWork();
}

// A drive the desktop mounted when it was plugged in: while the scan waits for it and after the wait gives
// up, the user is told the folder it is mounted at, in words that name no other system.
TEST(MainRoad, AMountedDriveIsNamedByItsFolder) {
    RoadEnvironment env;
    const QString file = env.work.filePath(QStringLiteral("ext4-drive.img"));
    ASSERT_TRUE(velmora::testing::commandOutput(
        "truncate -s 16M " + velmora::testing::shellQuote(file.toStdString()) + " && mkfs.ext4 -q -F " +
        velmora::testing::shellQuote(file.toStdString())));
    auto loop = velmora::testing::LoopDevice::attach(file.toStdString());
    if (!loop) GTEST_SKIP() << "loop devices cannot be attached here (needs root)";
    const QString device = QString::fromStdString(loop->path());
    const auto& messages = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());
    std::optional<QString> authority;
    for (const auto& drive : runTask(core_api::enumerateExternalDrives()))
        if (drive.id == device) authority = drive.selectionAuthority;
    ASSERT_TRUE(authority) << "the loop device is not listed";

    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project = runTask(projects.createScopedProject("everything", "USB Scan - mounted", device,
                                                                 ProjectSource::rawDevice, authority));
    // The mount point has a blank in it, as a desktop's label often does.
    const std::string folder = env.work.filePath(QStringLiteral("media/TESLA DRIVE")).toStdString();
    auto mount = velmora::testing::Mount::make(loop->path(), folder);
    if (!mount) GTEST_SKIP() << "this kernel cannot mount the ext4 loop device";
    const QString mountPoint = QString::fromStdString(mount->folder());

    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    bool done = false;
    std::optional<bool> result;
    auto run = [&]() -> QCoro::Task<void> {
        auto scan = runScopedImageScan(appState, {}, classifier, messages, project, projects);
        result = co_await scan;
        done = true;
    };
    auto scanning = run();
    std::optional<core_bridge::RawDeviceWait> wait;
    ASSERT_TRUE(eventually(
        [&] {
            if (!wait) wait = NativeBridge::instance().rawDeviceWait(project.id);
            return done;
        },
        120000));
    ASSERT_TRUE(wait) << "the scan did not wait for the drive";
    EXPECT_EQ(mountPointOfHoldDetail(wait->unused1), mountPoint);
    EXPECT_EQ(result, false);
    const QString error = appState.state().errorMessage.value_or(QString());
    EXPECT_EQ(error, messages.homeScanFailed(messages.rawHoldMounted(mountPoint))) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1String("macOS"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1String("Another app"))) << error.toStdString();
    appState.closeProject();
    runTask(projects.deleteProject(project.id));
    testing_support::settleDetachedWork();
}

}  // namespace
