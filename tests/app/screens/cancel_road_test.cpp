#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>

#include "accessibility_walker.h"
#include "app_localizations.h"
#include "fat_image.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/processing_screen.h"
#include "screens/project_list_screen.h"
#include "screens/project_row.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_area.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/projects/new_project_dialog.h"

static void initViewAssets() { Q_INIT_RESOURCE(assets); }

namespace {

const QString kUnfinished =
    QStringLiteral("Frames not all decoded: the check was stopped before it finished this clip");

bool eventually(const std::function<bool()>& condition, int timeoutMs = 240000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A FAT32 drive made by mkfs.vfat and mtools on which the car's RecentClips held `deleted` clips of three
// seconds each, all deleted since, and four live ones written after: the check of deleted clips has
// work for a while.
QString makeDriveWithDeletedClips(const QTemporaryDir& work, int deleted, int freeMib = 48) {
    const QString clip = work.filePath(QStringLiteral("clip.mp4"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-t", "3",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", clip});
    EXPECT_TRUE(ffmpeg.waitForFinished(120000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    const QStringList cameras = {"front", "back", "left_repeater", "right_repeater"};
    const QString image = work.filePath(QStringLiteral("deleted_drive.img"));
    velmora::testing::FatImage drive(image.toStdString(),
                                     {.bytes = uint64_t(deleted / 2 + freeMib) << 20, .label = "TESLADRIVE"});
    drive.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    for (int i = 0; i < deleted; ++i) {
        const int minute = i / 4;
        const QString name = QStringLiteral("/TeslaCam/RecentClips/2026-11-03_%1-%2-00-%3.mp4")
                                 .arg(10 + minute / 60, 2, 10, QLatin1Char('0'))
                                 .arg(minute % 60, 2, 10, QLatin1Char('0'))
                                 .arg(cameras[i % 4]);
        drive.copy(clip.toStdString(), name.toStdString());
    }
    drive.remove("/TeslaCam/RecentClips/*");
    for (const QString& camera : cameras)
        drive.copy(clip.toStdString(),
                   "/TeslaCam/RecentClips/2026-11-04_09-00-00-" + camera.toStdString() + ".mp4");
    return image;
}

class CancelRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        testing_support::runToEnd(NativeBridge::instance().initialize());
        const QString registry = work.filePath("registry");
        QDir().mkpath(registry);
        scope =
            std::make_unique<state::ProviderScope>(std::vector<state::Override>{projectsProvider.overrideWith(
                [registry] { return std::make_shared<ProjectsNotifier>(registry); })});
    }
    void TearDown() override {
        window.reset();
        testing_support::settleDetachedWork();
        scope.reset();
    }

    state::ProviderContainer& container() { return state::ProviderScope::root(); }
    AppState state() { return container().read(appStateProvider); }
    HomeScreen* home() { return window->homeScreen(); }

    // New project through the sidebar's tile and the dialog's file picker; Create & Scan starts the scan.
    void createAndScan(const QString& image, QSize size = {1280, 800}, const QString& goal = {}) {
        window = std::make_unique<MainWindow>();
        window->resize(size);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(eventually([&] { return !container().read(projectsProvider).isLoading; }));
        QTest::mouseClick(home()->sidebar()->newProjectTile(), Qt::LeftButton);
        auto* dialog = window->findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
        ASSERT_NE(dialog, nullptr);
        QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
        QFileDialog* files = dialog->fileDialog();
        ASSERT_NE(files, nullptr);
        files->setDirectory(QFileInfo(image).path());
        auto* fileName = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(fileName, nullptr);
        fileName->setText(QFileInfo(image).fileName());
        QTest::keyClick(fileName, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return dialog->imagePath().has_value(); }, 5000));
        if (!goal.isEmpty()) {
            auto* chip = dialog->findChild<QAbstractButton*>(QStringLiteral("goal_") + goal);
            ASSERT_NE(chip, nullptr);
            QTest::mouseClick(chip, Qt::LeftButton);
        }
        QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return home()->currentKind() == MainContentKind::processing; }, 10000));
    }

    QTemporaryDir work;
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<MainWindow> window;
};

// Cancel in the middle of the check of deleted clips: the clips the scan listed stay listed, those not
// yet decoded say so, nothing claims that a source or key is missing, and Recheck finishes the check
// and brings the cards' pictures.
TEST_F(CancelRoad, CancelDuringTheCheckOfDeletedClipsKeepsTheClipsAndRecheckFinishesIt) {
    const AppLocalizations& m = AppLocalizations::of();
    const QString image = makeDriveWithDeletedClips(work, 240);
    QStringList errors;
    auto errorsHeard = container().listen(appStateProvider, [&](const AppState*, const AppState& s) {
        if (s.errorMessage && (errors.isEmpty() || errors.last() != *s.errorMessage))
            errors << *s.errorMessage;
    });
    createAndScan(image);
    const QString projectId = state().selectedProject->id;

    // The core's own count says when the check of deleted clips that finishes the results is under way:
    // the clips the search listed are published by then.
    std::optional<core_bridge::DeletedValidationProgress> midway;
    ASSERT_TRUE(eventually([&] {
        if (state().recoveredClips.isEmpty()) return !state().isProcessing;
        const auto p = NativeBridge::instance().deletedValidationProgress(projectId);
        if (p && p->candidatesTotal > 0 && p->candidatesChecked >= p->candidatesTotal / 20 + 1) midway = p;
        return midway.has_value() || !state().isProcessing;
    }));
    ASSERT_TRUE(midway.has_value()) << "the scan ended before its check of deleted clips was seen";
    auto* processing = qobject_cast<ProcessingScreen*>(home()->mainArea()->screen());
    ASSERT_NE(processing, nullptr);
    QTest::mouseClick(processing->cancelButton(), Qt::LeftButton);
    ASSERT_NE(processing->confirmation(), nullptr);
    QTest::mouseClick(processing->confirmation()->findChild<QPushButton*>(QStringLiteral("confirmCancel")),
                      Qt::LeftButton);
    std::cout << "cancelled with " << midway->candidatesChecked << " of " << midway->candidatesTotal
              << " deleted clips checked\n";

    ASSERT_TRUE(eventually([&] {
        const AppState s = state();
        return home()->currentKind() == MainContentKind::clipsGrid && !s.isProcessing &&
               !s.recoveredClips.isEmpty() &&
               std::none_of(s.recoveredClips.begin(), s.recoveredClips.end(),
                            [](const RecoveredClip& c) { return c.isResultPending(); });
    })) << "the listed clips keep their results: "
        << state().recoveredClips.size() << " clips, "
        << std::count_if(state().recoveredClips.begin(), state().recoveredClips.end(),
                         [](const RecoveredClip& c) { return c.isResultPending(); })
        << " pending, " << errors.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QStringLiteral(" | ")).toStdString();
    auto* grid = qobject_cast<ClipsGridScreen*>(home()->mainArea()->screen());
    ASSERT_NE(grid, nullptr);
    const AppState cancelled = state();
    const qsizetype shown = container().read(visibleClipsProvider).clips.size();
    EXPECT_GE(shown, 240) << "the deleted clips and the live ones are listed";
    EXPECT_EQ(grid->countLabel()->text(), m.clipsGridClipsFoundCount(shown));
    auto* pending = grid->findChild<QLabel*>(QStringLiteral("clipsGridPending"));
    ASSERT_NE(pending, nullptr);
    EXPECT_FALSE(pending->isVisible()) << "no source or key is missing";
    const qsizetype unfinished = std::count_if(
        cancelled.recoveredClips.begin(), cancelled.recoveredClips.end(),
        [](const RecoveredClip& c) { return c.confidence && c.confidence->reasons.contains(kUnfinished); });
    EXPECT_GT(unfinished, 0) << "the clips the check did not reach say so";
    EXPECT_LE(unfinished, midway->candidatesTotal - midway->candidatesChecked)
        << "the clips checked before the cancel keep what their check found";

    // After the cancel the cards do not wait for ever: the pictures made are shown, the others are
    // made or said to be unavailable.
    auto* cards = qobject_cast<ClipCardDelegate*>(grid->view()->itemDelegate());
    ASSERT_NE(cards, nullptr);
    auto loadingAfterCancel = [&] {
        qsizetype loading = 0;
        for (const RecoveredClip& clip : state().recoveredClips)
            loading += clip.isRecoverableResult() && cards->thumbnailText(clip) == m.commonLoading();
        return loading;
    };
    EXPECT_TRUE(eventually([&] { return loadingAfterCancel() == 0; }))
        << loadingAfterCancel() << " cards stay \"Loading…\" after the cancel";

    // Recheck: the check ends, and every card gets its picture.
    QTest::mouseClick(grid->recheckButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        const AppState s = state();
        return grid->recheckButton()->isEnabled() &&
               std::none_of(s.recoveredClips.begin(), s.recoveredClips.end(), [](const RecoveredClip& c) {
                   return c.confidence && c.confidence->reasons.contains(kUnfinished);
               });
    })) << "Recheck finishes the check";
    auto* delegate = qobject_cast<ClipCardDelegate*>(grid->view()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    auto stillLoading = [&] {
        qsizetype loading = 0;
        for (const RecoveredClip& clip : state().recoveredClips)
            loading += clip.isRecoverableResult() && delegate->thumbnailText(clip) == m.commonLoading();
        return loading;
    };
    EXPECT_TRUE(eventually([&] { return stillLoading() == 0; }))
        << stillLoading() << " cards stay \"Loading…\"";
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QStringLiteral(" | ")).toStdString();
}

// Cancel while the search reads the drive: the window says that the scan was cancelled, and the live
// clips it had listed stay listed, not "Ready to Scan" as if nothing had happened.
TEST_F(CancelRoad, CancelDuringTheSearchSaysSoAndKeepsTheLiveClips) {
    const AppLocalizations& m = AppLocalizations::of();
    // Room enough that the search of the drive's bytes is seen under way.
    const QString image = makeDriveWithDeletedClips(work, 8, 6144);
    // Every clip: the live ones are among the results.
    createAndScan(image, {1280, 800}, QStringLiteral("everything"));
    ASSERT_TRUE(eventually([&] {
        const AppState s = state();
        return !s.isProcessing || (s.processingState && s.processingState->phaseNumber == 1 &&
                                   s.processingState->totalBytes > 0 &&
                                   s.processingState->bytesScanned > s.processingState->totalBytes / 10);
    }));
    ASSERT_TRUE(state().isProcessing) << "the scan ended before its search was seen";
    auto* processing = qobject_cast<ProcessingScreen*>(home()->mainArea()->screen());
    ASSERT_NE(processing, nullptr);
    auto* notices = SnackBarHost::of(window.get());
    ASSERT_NE(notices, nullptr);
    ASSERT_TRUE(notices->currentMessage().isEmpty());
    // Every view the window shows from the cancel on, what the stopping processing screen says, and
    // the view under the snack bar when it appears.
    QList<MainContentKind> views;
    bool stoppingSaysCancelling = true;
    auto seen = container().listen(appStateProvider, [&](const AppState*, const AppState& next) {
        const MainContentKind kind = home()->currentKind();
        if (views.isEmpty() || views.last() != kind) views.append(kind);
        if (kind != MainContentKind::processing || next.isProcessing) return;
        auto* stopping = qobject_cast<ProcessingScreen*>(home()->mainArea()->screen());
        auto* cancelling =
            stopping ? stopping->findChild<QWidget*>(QStringLiteral("processingCancelling")) : nullptr;
        if (!cancelling || !cancelling->isVisibleTo(stopping)) stoppingSaysCancelling = false;
    });
    struct ShownOver : QObject {
        std::function<void()> onShow;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show) onShow();
            return false;
        }
    } shownOver;
    std::optional<MainContentKind> noticeOver;
    QString notice;
    shownOver.onShow = [&] {
        if (noticeOver) return;
        noticeOver = home()->currentKind();
        notice = notices->currentMessage();
    };
    notices->installEventFilter(&shownOver);
    QTest::mouseClick(processing->cancelButton(), Qt::LeftButton);
    ASSERT_NE(processing->confirmation(), nullptr);
    QTest::mouseClick(processing->confirmation()->findChild<QPushButton*>(QStringLiteral("confirmCancel")),
                      Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        return !state().isProcessing && !state().isStoppingScan &&
               home()->currentKind() == MainContentKind::clipsGrid && state().recoveredClips.size() >= 4;
    })) << "the live clips stay listed: "
        << state().recoveredClips.size() << " clips";
    notices->removeEventFilter(&shownOver);
    seen.close();
    // Until the core has stopped the window says it is stopping, never that the project is empty
    // and ready for a scan; then the kept clips, with the notice over them.
    EXPECT_FALSE(views.contains(MainContentKind::emptyProject)) << "\"Ready to Scan\" shown after the cancel";
    ASSERT_FALSE(views.isEmpty());
    EXPECT_EQ(views.last(), MainContentKind::clipsGrid);
    EXPECT_TRUE(stoppingSaysCancelling);
    ASSERT_TRUE(noticeOver.has_value()) << "no notice of the cancel";
    EXPECT_EQ(*noticeOver, MainContentKind::clipsGrid) << "the notice came before the kept clips";
    EXPECT_EQ(notice, m.processingScanCancelledNotice());
    // With VELMORA_SCREENSHOT_DIR set, the window after the cancel is kept.
    if (const QString out = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !out.isEmpty()) {
        QDir().mkpath(out);
        initViewAssets();
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
                const AppTheme theme = AppTheme::forBrightness(brightness);
                AppTheme::setCurrent(theme);
                qApp->setStyleSheet(theme.styleSheet());
                qApp->setPalette(theme.palette());
                window->resize(size);
                QTest::qWait(50);
                window->grab().save(QStringLiteral("%1/processing_1_cancelled_search_en_%2_%3x%4.png")
                                        .arg(out, brightness == Brightness::dark ? "dark" : "light")
                                        .arg(size.width())
                                        .arg(size.height()));
            }
        }
        AppTheme::setCurrent(AppTheme::light());
        qApp->setStyleSheet(AppTheme::light().styleSheet());
    }
    const AppState after = state();
    EXPECT_FALSE(after.errorMessage.has_value()) << after.errorMessage->toStdString();
    EXPECT_EQ(std::count_if(after.recoveredClips.begin(), after.recoveredClips.end(),
                            [](const RecoveredClip& c) { return c.isRecoverableResult(); }),
              4)
        << "the four live clips, each with its disposition";
}

// The window dies in the middle of the scan of a project it has just created (killed, as by a crash):
// the project is in the list when the application starts again, and it opens.
TEST_F(CancelRoad, AProjectCreatedSurvivesTheWindowDyingDuringItsScan) {
    const QString image = makeDriveWithDeletedClips(work, 60, 512);
    QProcess doomed;
    doomed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    doomed.start(QStringLiteral(SCAN_UNTIL_KILLED), {image, work.filePath("registry")});
    ASSERT_TRUE(doomed.waitForStarted());
    QString said;
    ASSERT_TRUE(eventually([&] {
        said += QString::fromUtf8(doomed.readAllStandardOutput());
        return said.contains(QLatin1Char('\n')) || doomed.state() == QProcess::NotRunning;
    })) << "the window never reported its scan";
    ASSERT_TRUE(said.startsWith(QStringLiteral("scanning @scope-"))) << said.toStdString();
    const QString id = said.mid(9).trimmed();
    ::kill(pid_t(doomed.processId()), SIGKILL);
    ASSERT_TRUE(doomed.waitForFinished(30000));

    window = std::make_unique<MainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(eventually([&] { return !container().read(projectsProvider).isLoading; }));
    const QList<Project> listed = container().read(projectsProvider).projects;
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const Project& p) { return p.id == id; });
    ASSERT_NE(found, listed.end()) << "the project the dead window created is listed";
    EXPECT_EQ(found->imagePath, image);
    auto* list = qobject_cast<ProjectListScreen*>(home()->mainArea()->screen());
    ASSERT_NE(list, nullptr);
    ProjectRow* row = nullptr;
    for (ProjectRow* r : list->rows())
        if (r->project().id == id) row = r;
    ASSERT_NE(row, nullptr) << "its row is on the project list";
    QTest::mouseClick(row->openButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        const AppState s = state();
        return s.selectedProject && s.selectedProject->id == id && !s.isLoadingProject && !s.isProcessing;
    })) << "it opens";
    EXPECT_FALSE(state().errorMessage.has_value()) << state().errorMessage->toStdString();
}

// A screen reader beside the window through Create & Scan on a real drive, to the clips grid: every
// accessibility event is answered at once and the whole tree is walked between the turns of the loop,
// so that an object destroyed while its interface is still cached is met (under the sanitizers, as a
// use after free).
TEST_F(CancelRoad, AScreenReaderWalksTheTreeThroughAWholeScan) {
    const QString image = makeDriveWithDeletedClips(work, 60);
    // The platform's bridge turns on once it has reached the accessibility bus.
    QDeadlineTimer bridgeUp(qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") ? 10000 : 0);
    while (!QAccessible::isActive() && !bridgeUp.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Beside a screen reader the run proves something only with the bridge on.
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
        ASSERT_TRUE(QAccessible::isActive());
    }
    testing_support::AccessibilityWalker reader;
    window = std::make_unique<MainWindow>();
    window->resize(1280, 800);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto walking = [&](const std::function<bool()>& until, int timeoutMs = 240000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!until() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            reader.walk(window.get());
        }
        return until();
    };
    ASSERT_TRUE(walking([&] { return !container().read(projectsProvider).isLoading; }));
    QTest::mouseClick(home()->sidebar()->newProjectTile(), Qt::LeftButton);
    auto* dialog = window->findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
    QFileDialog* files = dialog->fileDialog();
    ASSERT_NE(files, nullptr);
    files->setDirectory(QFileInfo(image).path());
    auto* fileName = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(fileName, nullptr);
    fileName->setText(QFileInfo(image).fileName());
    QTest::keyClick(fileName, Qt::Key_Return);
    ASSERT_TRUE(walking([&] { return dialog->imagePath().has_value(); }, 5000));
    reader.walk(window.get());
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    ASSERT_TRUE(walking([&] {
        return home()->currentKind() == MainContentKind::clipsGrid && !state().isProcessing;
    })) << "the scan ends in the clips grid";
    ASSERT_FALSE(state().errorMessage.has_value()) << state().errorMessage->toStdString();
    // The grid's cards load their pictures with the reader still walking.
    walking([] { return false; }, 2000);
    EXPECT_GT(reader.walks(), 10);
    std::cout << (testing_support::AccessibilityWalker::bridged() ? "bridge active, " : "no bridge, ")
              << reader.walks() << " walks, " << reader.eventsHeard() << " events, "
              << reader.interfacesRead() << " interfaces read\n";
}

// A drive image served through the failing-drive FUSE program, as a worn stick is: reads of the
// control's ranges fail, each after a delay. mounted() is false where FUSE cannot be used.
class ServedDrive {
  public:
    ServedDrive(const QString& image, const QString& dir, const QByteArray& control)
        : _mount(dir + QStringLiteral("/mnt")) {
#ifdef FAILING_DRIVE_FUSE
        QDir().mkpath(_mount);
        QFile ranges(dir + QStringLiteral("/bad-ranges"));
        if (!ranges.open(QIODevice::WriteOnly) || ranges.write(control) != control.size()) return;
        ranges.close();
        _fuse.setProcessChannelMode(QProcess::ForwardedChannels);
        _fuse.start(QStringLiteral(FAILING_DRIVE_FUSE), {image, ranges.fileName(), _mount});
        if (!_fuse.waitForStarted()) return;
        _mounted =
            eventually([&] { return QFileInfo::exists(path()) || _fuse.state() == QProcess::NotRunning; },
                       10000) &&
            QFileInfo::exists(path());
#else
        (void)image;
        (void)control;
#endif
    }
    ~ServedDrive() {
        if (_fuse.state() == QProcess::NotRunning) return;
        // A file the core still holds open keeps the mount busy: it is then detached lazily.
        if (QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), _mount}) != 0)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-uz"), _mount});
        if (!_fuse.waitForFinished(10000)) {
            _fuse.kill();
            _fuse.waitForFinished(10000);
        }
    }
    ServedDrive(const ServedDrive&) = delete;
    ServedDrive& operator=(const ServedDrive&) = delete;
    bool mounted() const { return _mounted; }
    QString path() const { return _mount + QStringLiteral("/drive.img"); }

  private:
    QString _mount;
    QProcess _fuse;
    bool _mounted = false;
};

// The road of the window's review beside a screen reader: the disk image picked from a worn drive
// that a FUSE program serves, Create & Scan, a cancel in the middle of the search, the scan started
// again, a clip's detail opened and closed, with the tree walked between the turns of the loop all
// along (under the sanitizers an object freed while its interface is asked for is a use after free).
TEST_F(CancelRoad, AScreenReaderWalksTheTreeThroughTheScanOfAWornDrive) {
    const QString image = makeDriveWithDeletedClips(work, 60, 2048);
    // Slow failing reads over a few clips' bytes and over the free space the search reads.
    ServedDrive drive(image, work.filePath(QStringLiteral("fuse")),
                      "delay 20\n20971520 32768\n41943040 4096\nscatter 62914560 512 1048576 40\n");
    if (!drive.mounted()) GTEST_SKIP() << "no FUSE drive here";
    QDeadlineTimer bridgeUp(qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") ? 10000 : 0);
    while (!QAccessible::isActive() && !bridgeUp.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
        ASSERT_TRUE(QAccessible::isActive());
    }
    testing_support::AccessibilityWalker reader;
    window = std::make_unique<MainWindow>();
    window->resize(1024, 700);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto walking = [&](const std::function<bool()>& until, int timeoutMs = 240000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!until() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            reader.walk(window.get());
        }
        return until();
    };
    ASSERT_TRUE(walking([&] { return !container().read(projectsProvider).isLoading; }));
    QTest::mouseClick(home()->sidebar()->newProjectTile(), Qt::LeftButton);
    auto* dialog = window->findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
    QFileDialog* files = dialog->fileDialog();
    ASSERT_NE(files, nullptr);
    auto* fileName = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(fileName, nullptr);
    // The picker lists the FUSE folder; the name is typed key by key, as a person does.
    files->setDirectory(QFileInfo(drive.path()).path());
    walking([] { return false; }, 300);
    for (const QChar c : QFileInfo(drive.path()).fileName()) {
        QTest::keyClicks(fileName, QString(c));
        reader.walk(window.get());
    }
    // A Return may only take the completion the picker offers.
    for (int i = 0; i < 2 && !dialog->imagePath(); ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : fileName, Qt::Key_Return);
        walking([&] { return dialog->imagePath().has_value(); }, 2000);
    }
    ASSERT_TRUE(dialog->imagePath().has_value());
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    ASSERT_TRUE(walking([&] {
        const AppState s = state();
        return !s.isProcessing || (s.processingState && s.processingState->phaseNumber == 1 &&
                                   s.processingState->bytesScanned > 0);
    }));
    if (auto* processing = qobject_cast<ProcessingScreen*>(home()->mainArea()->screen());
        processing && state().isProcessing) {
        QTest::mouseClick(processing->cancelButton(), Qt::LeftButton);
        reader.walk(window.get());
        if (QWidget* confirmation = processing->confirmation())
            QTest::mouseClick(confirmation->findChild<QPushButton*>(QStringLiteral("confirmCancel")),
                              Qt::LeftButton);
    }
    ASSERT_TRUE(walking([&] { return !state().isProcessing; })) << "the cancel ends the scan";
    // Scanned again from whichever screen the cancel left.
    QAbstractButton* again = nullptr;
    walking(
        [&] {
            for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
                if (b->isVisible() && b->isEnabled() &&
                    (b->objectName() == QStringLiteral("emptyAction") ||
                     b->objectName() == QStringLiteral("clipsGridRecheck")))
                    again = b;
            return again != nullptr;
        },
        240000);
    ASSERT_NE(again, nullptr) << "the screen after the cancel offers the scan again";
    QTest::mouseClick(again, Qt::LeftButton);
    walking([] { return false; }, 200);
    ASSERT_TRUE(walking([&] {
        return home()->currentKind() == MainContentKind::clipsGrid && !state().isProcessing &&
               !state().recoveredClips.isEmpty();
    })) << "the scan ends in the clips grid";
    ASSERT_FALSE(state().errorMessage.has_value()) << state().errorMessage->toStdString();
    auto* grid = qobject_cast<ClipsGridScreen*>(home()->mainArea()->screen());
    ASSERT_NE(grid, nullptr);
    QListView* view = grid->view();
    ASSERT_GT(view->model()->rowCount(), 1);
    const QRect card = view->visualRect(view->model()->index(1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, card.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, card.center());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, card.center());
    ASSERT_TRUE(walking([&] { return window->findChild<ClipDetailDialog*>() != nullptr; }, 10000))
        << "the card's detail opens";
    walking([] { return false; }, 1000);
    QTest::keyClick(window->findChild<ClipDetailDialog*>(), Qt::Key_Escape);
    ASSERT_TRUE(walking(
        [&] {
            ClipDetailDialog* detail = window->findChild<ClipDetailDialog*>();
            return !detail || !detail->isVisible();
        },
        10000))
        << "Escape closes the detail";
    walking([] { return false; }, 1000);
    EXPECT_GT(reader.walks(), 10);
    std::cout << (testing_support::AccessibilityWalker::bridged() ? "bridge active, " : "no bridge, ")
              << reader.walks() << " walks, " << reader.eventsHeard() << " events, "
              << reader.interfacesRead() << " interfaces read\n";
}

// What the processing screen's widgets show at one moment.
struct Shown {
    int phase = 0;
    bool checkingDeleted = false;
    QString found;
    QString sidebarFound;
    QString status;
    bool spinnerShown = false;
    int bar = 0;
    bool barHasValue = false;
    QString percent;
    QString analyzed;
};

// A whole scan through the window in German at 1024x700: in each phase the bar and its percentage agree
// and never run back, the check of deleted clips has a phase of its own, and "Analysierte Clips" never
// drops and ends at the clips found once the cameras are identified.
TEST_F(CancelRoad, TheProcessingFiguresAgreeAndMoveOneWay) {
    AppLocalizations::setCurrentLocale(QStringLiteral("de"));
    const AppLocalizations& m = AppLocalizations::of();
    const QString image = makeDriveWithDeletedClips(work, 60);
    createAndScan(image, {1024, 700});
    QList<Shown> seen;
    auto record = [&] {
        auto* screen = qobject_cast<ProcessingScreen*>(home()->mainArea()->screen());
        const AppState s = state();
        if (!screen || !s.isProcessing || !s.processingState || !s.processingState->phaseNumber) return;
        Shown shown;
        shown.phase = *s.processingState->phaseNumber;
        shown.checkingDeleted = s.processingState->isValidatingDeleted;
        auto* bar = screen->findChild<QProgressBar*>(QStringLiteral("processingBar"));
        shown.barHasValue = bar->maximum() > 0;
        shown.bar = bar->value();
        auto* percent = screen->findChild<QLabel*>(QStringLiteral("processingPercent"));
        if (percent->isVisibleTo(screen)) shown.percent = percent->text();
        for (QWidget* block : screen->statsBox()->findChildren<QWidget*>(QStringLiteral("statBlock"))) {
            const QString name = block->accessibleName();
            if (name.startsWith(m.processingClipsAnalyzed() + QStringLiteral(": ")))
                shown.analyzed = name.mid(m.processingClipsAnalyzed().size() + 2);
            if (name.startsWith(m.processingCandidatesFound() + QStringLiteral(": ")))
                shown.found = name.mid(m.processingCandidatesFound().size() + 2);
        }
        shown.sidebarFound = home()->sidebar()->currentProject()->statValue(m.sidebarClipsFound());
        shown.status = screen->findChild<QLabel*>(QStringLiteral("processingStatus"))->text();
        shown.spinnerShown = screen->statusSpinner()->isVisibleTo(screen);
        seen.append(shown);
    };
    // Heard after the screen has drawn the state.
    auto watching = container().listen(appStateProvider, [&](const AppState*, const AppState&) { record(); });
    ASSERT_TRUE(eventually(
        [&] { return home()->currentKind() == MainContentKind::clipsGrid && !state().isProcessing; }));
    ASSERT_FALSE(state().errorMessage.has_value()) << state().errorMessage->toStdString();
    const qsizetype clips = state().recoveredClips.size();
    ASSERT_GE(clips, 60);

    ASSERT_FALSE(seen.isEmpty());
    bool checkPhase = false;
    QSet<int> phases;
    QString lastAnalyzed;
    for (qsizetype i = 0; i < seen.size(); ++i) {
        const Shown& now = seen[i];
        checkPhase |= now.phase == 3 && now.checkingDeleted;
        phases.insert(now.phase);
        if (now.phase > 1) {
            // One source: the sidebar counts what the screen counts, and a step outside the search
            // shows that it moves.
            EXPECT_EQ(now.sidebarFound, now.found) << "phase " << now.phase << ", update " << i;
            EXPECT_TRUE(now.spinnerShown || !now.barHasValue) << "phase " << now.phase << ", update " << i;
        }
        if (now.phase == 3 && now.checkingDeleted) {
            // The line and Clips Analyzed say the same count.
            EXPECT_TRUE(now.status.contains(QLatin1Char(' ') + now.analyzed + QLatin1Char(' ')))
                << now.status.toStdString() << " beside " << now.analyzed.toStdString();
        }
        if (now.barHasValue && !now.percent.isEmpty()) {
            // The bar keeps tenths of a percent, rounded; the label whole ones, cut off.
            const int percent = QString(now.percent).remove(QLatin1Char('%')).toInt();
            EXPECT_LE(std::abs(percent * 10 - now.bar), 10)
                << now.percent.toStdString() << " at update " << i;
        }
        if (i == 0 || seen[i - 1].phase != now.phase) continue;
        const Shown& before = seen[i - 1];
        if (before.barHasValue && now.barHasValue) {
            EXPECT_GE(now.bar, before.bar)
                << "phase " << now.phase << ", update " << i << ": the bar runs back";
        }
        if (now.phase == 4) {
            EXPECT_GE(now.analyzed.toLongLong(), before.analyzed.toLongLong())
                << "update " << i << ": " << m.processingClipsAnalyzed().toStdString() << " drops";
            lastAnalyzed = now.analyzed;
        }
    }
    EXPECT_TRUE(checkPhase) << "the check of deleted clips is shown as what runs";
    EXPECT_TRUE(phases.contains(2)) << "the finish's steps before the check are the second phase";
    EXPECT_EQ(lastAnalyzed, QString::number(clips)) << "after the cameras are identified";
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
}

// The processing screen of real scans at each of its steps, in every language, at both window sizes,
// light and dark: set VELMORA_SCREENSHOT_DIR to keep them.
TEST_F(CancelRoad, ScreenshotsOfTheProcessingScreen) {
    const QString out = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (out.isEmpty()) GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    QDir().mkpath(out);
    initViewAssets();
    // Room enough that the search of the drive's bytes is seen under way.
    const QString image = makeDriveWithDeletedClips(work, 120, 6144);
    for (const char* locale : {"en", "de", "fr", "zh"}) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
                AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
                const AppLocalizations& m = AppLocalizations::of();
                const AppTheme theme = AppTheme::forBrightness(brightness);
                AppTheme::setCurrent(theme);
                qApp->setStyleSheet(theme.styleSheet());
                qApp->setPalette(theme.palette());
                const QString tag =
                    QStringLiteral("%1_%2_%3x%4")
                        .arg(QString::fromLatin1(locale), brightness == Brightness::dark ? "dark" : "light")
                        .arg(size.width())
                        .arg(size.height());
                createAndScan(image, size);
                struct Moment {
                    QString name;
                    std::function<bool(const ProcessingState&)> now;
                    bool taken = false;
                };
                QList<Moment> moments = {
                    {"1_search",
                     [](const ProcessingState& p) {
                         return p.phaseNumber == 1 && p.totalBytes > 0 && p.bytesScanned > p.totalBytes / 3;
                     }},
                    {"2_preparing", [](const ProcessingState& p) { return p.phaseNumber == 2; }},
                    {"3_check",
                     [](const ProcessingState& p) {
                         return p.isValidatingDeleted && p.clipsAnalyzed > p.totalClips / 4;
                     }},
                    {"4_previews",
                     [&m](const ProcessingState& p) {
                         return p.message == m.scanStagePreviews() && p.thumbnailsGenerated > 20;
                     }},
                    {"4_cameras",
                     [&m](const ProcessingState& p) { return p.message == m.scanStageClassifying(); }},
                };
                eventually([&] {
                    const AppState s = state();
                    if (!s.isProcessing) return true;
                    for (Moment& moment : moments) {
                        if (moment.taken || !s.processingState || !moment.now(*s.processingState)) continue;
                        QCoreApplication::processEvents();
                        window->grab().save(out + QStringLiteral("/processing_") + moment.name +
                                            QStringLiteral("_") + tag + QStringLiteral(".png"));
                        moment.taken = true;
                    }
                    return false;
                });
                eventually([&] { return !state().isProcessing; });
                window.reset();
                testing_support::settleDetachedWork();
            }
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    AppTheme::setCurrent(AppTheme::light());
    qApp->setStyleSheet(AppTheme::light().styleSheet());
}

}  // namespace
