/*
 * Runs one end-to-end export from a block device: a packed image is unpacked and attached as a
 * loop device, scanned into a project, then exported by driving the real widgets with clicks and
 * keys. Each stage feeds the next, from the device path to its selection authority, the scoped
 * project, the scan, the selected grid and finally the folder of exported files. Exclusive opens
 * of the device between stages show whether the application is holding it. Saved files and the
 * image itself are finally hashed against the fixture's truth document.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>

#include "app_localizations.h"
#include "core_api.h"
#include "export_road_support.h"
#include "fixture_files.h"
#include "loop_device.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "screens/clips_grid_screen.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/drives/raw_preparing_dialog.h"
#include "widgets/export/recovery_progress_dialog.h"
#include "workflows/scans/scoped_image_scan.h"

using namespace export_road;

namespace {

// How an exclusive opener of the device fares right now: 0 when it got the device, else its errno.
int exclusiveOpenErrno(const QString& device) {
    // On a Linux block device, O_EXCL without O_CREAT fails with EBUSY while the device is mounted
    // or another opener holds it exclusively, so this detects a hold without disturbing it.
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDONLY | O_EXCL);
    if (fd < 0) return errno;
    ::close(fd);
    // The descriptor is closed before returning, so a successful probe does not keep the device
    // busy for the code under test.
    return 0;
}

// A USB-drive project on a loop device, scanned through a scoped visit, exported from the window: the
// export runs behind the preparing dialog inside an admitted visit that holds the drive, the files match the
// image byte for byte, and the drive is free again afterwards.
TEST(ExportRoad, RawDeviceProjectExportsInsideAnAdmittedVisit) {
    QTemporaryDir work;
    // These must be set before the bridge is initialized below, so that paths taken from them fall
    // inside the temporary directory.
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
    const QString image = work.filePath("source/teslacam_exfat.img");
    QDir().mkpath(work.filePath("source"));
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
    auto loop = velmora::testing::LoopDevice::attach(image.toStdString());
    if (!loop) GTEST_SKIP() << "loop devices cannot be attached here (needs root)";
    const QString device = QString::fromStdString(loop->path());
    QFile truthFile(FIXTURE_TRUTH);
    ASSERT_TRUE(truthFile.open(QIODevice::ReadOnly));
    const QJsonObject truth = QJsonDocument::fromJson(truthFile.readAll()).object();
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());

    std::optional<QString> authority;
    for (const auto& drive : runTask(core_api::enumerateExternalDrives())) {
        // The id may be the full path or just its last segment: for /dev/loop7, section('/', -1)
        // gives loop7. A partition whose raw path is the device overrides the drive's own
        // authority, because it is assigned later.
        if (drive.id == device || drive.id == device.section('/', -1)) authority = drive.selectionAuthority;
        for (const auto& p : drive.partitions)
            if (p.rawPath == device) authority = p.selectionAuthority;
    }
    ASSERT_TRUE(authority) << "the loop device is not listed";

    state::ProviderScope scope;
    auto& container = scope.container();
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project = runTask(projects.createScopedProject("everything", "USB Scan - test", device,
                                                                 ProjectSource::rawDevice, authority));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    ASSERT_TRUE(runTask(runScopedImageScan(appState, {}, classifier, m, project, projects), 300000))
        << appState.state().errorMessage.value_or("").toStdString();
    // This baseline matters: the device must be free here for the later EBUSY to be put down to
    // the export.
    ASSERT_EQ(exclusiveOpenErrno(device), 0) << "the scan's visit has ended";

    QWidget window;
    ClipsGridScreen* grid = nullptr;
    ASSERT_NO_FATAL_FAILURE(grid = showGridWithAllSelected(window));
    const qsizetype selected = appState.state().selectedClipIds.size();
    ASSERT_GE(selected, 10);
    ASSERT_TRUE(grid->exportButton()->isEnabled());

    // A latch, because the preparing dialog is expected to be gone by the time the destination
    // dialog is up. It is sampled straight after the click and again on every poll.
    bool preparingSeen = false;
    auto watchPreparing = [&] {
        for (auto* d : window.findChildren<RawPreparingDialog*>())
            if (!d->isClosed()) preparingSeen = true;
    };
    QTest::mouseClick(grid->exportButton(), Qt::LeftButton);
    watchPreparing();
    const QString exports = work.filePath("exports");
    QDir().mkpath(exports);
    ASSERT_TRUE(eventually([&] {
        watchPreparing();
        return destinationDialog() != nullptr;
    }));
    EXPECT_TRUE(preparingSeen) << "the drive is prepared behind the preparing dialog";
    EXPECT_TRUE(window.findChildren<RawPreparingDialog*>().isEmpty() ||
                window.findChild<RawPreparingDialog*>()->isClosed())
        << "the preparing dialog is closed before the action";
    EXPECT_EQ(exclusiveOpenErrno(device), EBUSY) << "the visit holds the drive while the export runs";
    chooseFolder(exports);
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) != nullptr; }));
    RecoveryProgressDialog* dialog = progressDialog(&window);
    // Keeps only the first probe made once something has been processed. If none is made it stays
    // empty, and the comparison with EBUSY below fails.
    std::optional<int> heldDuringBatch;
    // Passing the dialog as context drops the connection when it is destroyed, which matters as
    // the lambda captures locals by reference.
    QObject::connect(dialog->run(), &RecoveryProgressRun::changed, dialog, [&] {
        if (!heldDuringBatch && dialog->run()->processed() > 0) heldDuringBatch = exclusiveOpenErrno(device);
    });
    ASSERT_TRUE(eventually([&] { return dialog->run()->completed(); }, 120000));
    EXPECT_EQ(heldDuringBatch, EBUSY);
    EXPECT_FALSE(dialog->run()->cancelled());
    EXPECT_EQ(dialog->run()->errorMessage(), std::nullopt);
    // Failed clips are allowed here, but each selected clip must be counted as one or the other;
    // the truth check below covers the intact ones.
    EXPECT_EQ(dialog->run()->successCount() + dialog->run()->failCount(), selected);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) == nullptr; }));
    // Polled because the device may be released a little after the dialog closes.
    ASSERT_TRUE(eventually([&] { return exclusiveOpenErrno(device) == 0; }, 10000))
        << "the hold ends with the export";
    EXPECT_EQ(appState.state().errorMessage, std::nullopt);

    expectTruth(truth, {exports});
    EXPECT_EQ(sha256(image), truth.value("sha256").toString()) << "the drive is only read";
    appState.closeProject();
    // The visit's end and the list's refresh still wait for the core's answers: they end here.
    testing_support::settleDetachedWork();
}

}  // namespace
