/*
 * Drives the real main window through a scan of a project that was already in the registry, once
 * from a disk image and once from a loop device that another descriptor holds. The fixture gives
 * each test a temporary folder with its own registry, core data and image copy. A test writes the
 * registry first, then opens the window, opens the project by double click and starts the scan
 * with its button. A listener on the app state records the screens, stage titles and starts that
 * pass by, and the tests compare these with the final state, the grid and the registry. The waits
 * pump the Qt event loop, so the scan's updates reach the window while the test blocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "loop_device.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/processing_screen.h"
#include "screens/project_empty_state_view.h"
#include "screens/project_list_screen.h"
#include "screens/project_row.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_area.h"
#include "screens/shell/main_window.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "teslacam_fixtures.h"
#include "theme/app_theme.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/drives/source_notices.h"
#include "workflows/scans/project_scan.h"

namespace {

// Pumps events in slices of up to 20 ms until the condition holds or the time runs out. The
// condition is called many times, so it must be cheap and free of side effects.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks once more after the loop, so a condition that came true during the last slice still
    // counts as met.
    return condition();
}

// A registry file as an earlier version of the application left it: one unscoped project.
void writeEarlierRegistry(const QString& folder, const QString& id, const QString& path,
                          const QString& source) {
    // The counts start at zero, so a non-zero clipCount or totalSize later can only come from the
    // scan.
    QJsonObject entry{{"id", id},
                      {"name", QStringLiteral("My drive")},
                      {"imagePath", path},
                      {"source", source},
                      {"createdAt", QStringLiteral("2024-10-27T04:33:20.000")},
                      {"lastOpenedAt", QStringLiteral("2024-10-27T04:33:20.000")},
                      {"clipCount", 0},
                      {"deletedCount", 0},
                      {"totalSize", 0},
                      {"resultSnapshotStatus", QStringLiteral("unknown")}};
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QStringLiteral("projects.json")));
    // A failed ASSERT returns from this helper only, which is also why the helper has to return
    // void.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonArray{entry}).toJson());
}

// Gives an empty array when the file is missing or does not parse as an array, so a polling caller
// can simply try again while the file is being written.
QJsonArray registryOnDisk(const QString& folder) {
    QFile file(QDir(folder).filePath(QStringLiteral("projects.json")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

// The window on the real core, over a registry folder of its own.
class EarlierProjectScan : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment is set before NativeBridge is initialized below, so the core starts with
        // the temporary folders and not the user's own.
        qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        // Screenshot runs may ask for another language or the dark theme.
        const QString locale = qEnvironmentVariable("VELMORA_SCAN_SHOTS_LOCALE");
        AppLocalizations::setCurrentLocale(locale.isEmpty() ? QStringLiteral("en") : locale);
        if (qEnvironmentVariable("VELMORA_SCAN_SHOTS_THEME") == QLatin1String("dark")) {
            AppTheme::setCurrent(AppTheme::forBrightness(Brightness::dark));
            qApp->setStyleSheet(AppTheme::current().styleSheet());
        }
        image = work.filePath("drive.img");
        // The scan works on a copy in the temporary folder, which keeps the fixture image apart
        // from what a test does.
        ASSERT_TRUE(
            QFile::copy(QString::fromStdString(velmora::testing::teslaCamImage("fat32").imagePath), image));
        testing_support::runToEnd(NativeBridge::instance().initialize());
        // Just a path at this point: writeEarlierRegistry creates the folder and the file, and has
        // to run before openWindow loads the projects.
        registry = work.filePath("registry");
    }

    // Builds the provider scope, then the window on top of it, and returns once the project list
    // has loaded. The listener is added last, so it records what follows the loading.
    void openWindow() {
        // A local copy lets the provider factory capture the path by value and not the fixture.
        const QString folder = registry;
        scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            projectsProvider.overrideWith([folder] { return std::make_shared<ProjectsNotifier>(folder); })});
        window = std::make_unique<MainWindow>();
        window->resize(1280, 800);
        window->setPalette(AppTheme::current().palette());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        home = window->homeScreen();
        ASSERT_TRUE(eventually([&] { return !container().read(projectsProvider).isLoading; }));
        kinds = container().listen(appStateProvider, [this](const AppState*, const AppState& s) {
            const MainContentKind kind = HomeScreen::mainContentKind(s, automaticResultWork().value());
            // Repeats in a row are dropped: updates of kinds A, A, B, B, A are stored as A, B, A.
            if (seen.isEmpty() || seen.last() != kind) seen.append(kind);
            if (s.processingState && s.isProcessing) {
                const ProcessingState& p = *s.processingState;
                if (p.phaseTitle) titles.insert(*p.phaseTitle);
                // Counts state updates that carry the opening message, so a second run that got as
                // far as opening the image would raise the number to 2.
                if (p.message == AppLocalizations::of().homeOpeningDiskImage()) ++starts;
                // Phase number and title together name a stage. Progress updates within a stage
                // give the same key and take no further screenshot.
                const QString key = QString::number(int(p.phase)) + p.phaseTitle.value_or(QString());
                if (key != lastShotKey) {
                    lastShotKey = key;
                    shoot(QStringLiteral("phase%1").arg(int(p.phase)));
                }
            }
        });
    }

    // Screenshots of what a person sees, when a folder for them is given.
    void shoot(const QString& name) {
        const QString folder = qEnvironmentVariable("VELMORA_SCAN_SHOTS");
        if (folder.isEmpty()) return;
        // The grab waits for the next turn of the event loop, so that widgets can first take in
        // the state change that asked for it. With the window as context, the callback is dropped
        // if the window is gone by then.
        QTimer::singleShot(0, window.get(), [this, folder, name] {
            QDir().mkpath(folder);
            const QString test =
                QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()).left(24);
            // The number rises when the picture is taken, not when it is requested. With the test
            // name cut to 24 characters, a first file could be
            // StartScanOnAnEarlierImag_1_phase2.png.
            window->grab().save(
                QDir(folder).filePath(QStringLiteral("%1_%2_%3.png").arg(test).arg(++shots).arg(name)));
        });
    }

    void TearDown() override {
        // Detached work may still use the providers, so it gets up to a minute to finish before
        // they are torn down.
        eventually([] { return async::detachedRunning() == 0; }, 60000);
        // The order matters: the subscription goes first because its callback uses this fixture,
        // then the window, whose widgets read the providers, and the scope last.
        kinds = {};
        window.reset();
        testing_support::drainEvents();
        scope.reset();
    }

    state::ProviderContainer& container() { return state::ProviderScope::root(); }

    // Opens the one project of the list; an unscoped project without results shows the empty view.
    ProjectEmptyStateView* openTheProject() {
        // Returns null when the list is not on screen, does not hold exactly one row, or the empty
        // view does not appear, so callers must check the result.
        auto* list = qobject_cast<ProjectListScreen*>(home->mainArea()->screen());
        if (!list || list->rows().size() != 1) return nullptr;
        QTest::mouseDClick(list->rows().first(), Qt::LeftButton, {}, QPoint(20, 20));
        if (!eventually([&] { return home->currentKind() == MainContentKind::emptyProject; })) return nullptr;
        return qobject_cast<ProjectEmptyStateView*>(home->mainArea()->screen());
    }

    // Declared first and so destroyed last: the folder is removed after the members that may have
    // files in it.
    QTemporaryDir work;
    QString image;
    QString registry;
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<MainWindow> window;
    // Owned by the window and valid only between openWindow and the window's reset in TearDown.
    HomeScreen* home = nullptr;
    state::ProviderSubscription kinds;
    QList<MainContentKind> seen;
    QSet<QString> titles;
    // Compared with 1 in the image test to prove that the second start did not run.
    int starts = 0;
    QString lastShotKey;
    int shots = 0;
};

// An image project from earlier use is scanned from its empty view: the stages on the processing
// screen, the clips in the grid and the counts in the registry; a second start meanwhile is refused.
TEST_F(EarlierProjectScan, StartScanOnAnEarlierImageProjectFillsTheGrid) {
    const QString id = QStringLiteral("legacy_drive_1730000000000");
    writeEarlierRegistry(registry, id, image, QStringLiteral("image"));
    openWindow();
    ProjectEmptyStateView* empty = openTheProject();
    ASSERT_NE(empty, nullptr);
    const auto& m = AppLocalizations::of();
    EXPECT_EQ(empty->titleLabel()->text(), m.homeReadyToScan());
    ASSERT_TRUE(empty->actionButton()->isEnabled());
    EXPECT_EQ(empty->actionButton()->accessibleName(), m.homeStartScan());

    QTest::mouseClick(empty->actionButton(), Qt::LeftButton);
    // Checked without waiting: the click itself must have set the processing state and registered
    // the run before it returns.
    ASSERT_TRUE(container().read(appStateProvider).isProcessing);
    ASSERT_TRUE(ProjectScan::isRunning(id));
    // The same start again while the first runs changes nothing.
    const Project open = *container().read(appStateProvider).selectedProject;
    // Called directly with a copy of the project, since the button's view gives way to the
    // processing screen once the scan starts.
    ProjectEmptyStateView::_startScan(open, m);

    // Both parts are needed, because processing also ends on a cancel, which leads back to the
    // empty project and not to the grid.
    ASSERT_TRUE(eventually([&] {
        const AppState s = container().read(appStateProvider);
        return !s.isProcessing && home->currentKind() == MainContentKind::clipsGrid;
    })) << "the scan ends in the project's clips";
    const AppState s = container().read(appStateProvider);
    EXPECT_FALSE(s.errorMessage) << s.errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(starts, 1) << "one run only";
    EXPECT_TRUE(seen.contains(MainContentKind::processing));
    EXPECT_TRUE(titles.contains(m.processingPipelineFinding()));
    EXPECT_TRUE(titles.contains(m.processingPipelineFinishing()));
    const qsizetype found = s.recoveredClips.size();
    EXPECT_GT(found, 0);
    qsizetype pictured = 0;
    // Each has_value adds 0 or 1, so ten clips of which seven have a thumbnail give 7.
    for (const auto& c : s.recoveredClips) pictured += c.thumbnailData.has_value();
    EXPECT_GT(pictured, 0) << "previews were made";
    auto* grid = qobject_cast<ClipsGridScreen*>(home->mainArea()->screen());
    ASSERT_NE(grid, nullptr);
    // The label is checked against the clips the grid's provider shows, which is a separate number
    // from the clips found.
    const qsizetype visible = container().read(visibleClipsProvider).clips.size();
    EXPECT_GT(visible, 0);
    EXPECT_EQ(grid->countLabel()->text(), m.clipsGridClipsFoundCount(visible));

    // The registry entry takes the counts, in memory and on disk.
    const auto entries = container().read(projectsProvider).projects;
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().id, id);
    EXPECT_EQ(entries.first().clipCount, found);
    EXPECT_GT(entries.first().totalSize, 0);
    // The entry in memory is checked at once, but the file is polled because its write may finish
    // later.
    EXPECT_TRUE(eventually([&] {
        const QJsonArray disk = registryOnDisk(registry);
        return disk.size() == 1 && disk.first().toObject().value("clipCount").toInteger() == found;
    }));
    // The run may stay registered for a moment after the grid appears, so its end is awaited too.
    EXPECT_TRUE(eventually([&] { return !ProjectScan::isRunning(id); })) << "the run ends with its hold";
}

// A raw-device project from earlier use scans its drive under its hold. While another holder keeps the
// drive, Cancel ends the wait at once; a hold that is refused in the end shows who uses the drive.
TEST_F(EarlierProjectScan, EarlierRawDeviceProjectWhoseDriveIsHeldElsewhere) {
    auto loop = velmora::testing::LoopDevice::attach(image.toStdString());
    if (!loop) GTEST_SKIP() << "loop devices cannot be attached here (needs root)";
    const QString device = QString::fromStdString(loop->path());
    // Another holder: an exclusive open of the device that the core's own cannot share.
    const int other = ::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const QString id = QStringLiteral("legacy_usb_1730000000000");
    writeEarlierRegistry(registry, id, device, QStringLiteral("rawDevice"));
    openWindow();
    const auto& m = AppLocalizations::of();

    ProjectEmptyStateView* empty = openTheProject();
    ASSERT_NE(empty, nullptr);
    ASSERT_TRUE(empty->actionButton()->isEnabled());
    QTest::mouseClick(empty->actionButton(), Qt::LeftButton);
    auto* processing = qobject_cast<ProcessingScreen*>(home->mainArea()->screen());
    ASSERT_NE(processing, nullptr);
    auto* wait = processing->findChild<DriveReleaseWaitNotice*>();
    ASSERT_NE(wait, nullptr);
    // The notice already exists as a child while hidden, so finding it proves nothing and its
    // visibility is what counts.
    ASSERT_TRUE(eventually([&] { return wait->isVisible(); }, 10000)) << "the wait for the drive shows";
    shoot(QStringLiteral("drive_wait"));
    // Runs the queued screenshot before the cancel takes the notice off the screen.
    testing_support::drainEvents();
    QTest::mouseClick(processing->cancelButton(), Qt::LeftButton);
    // Ten seconds instead of the default two minutes, since a cancel has to take effect promptly
    // and not wait for the drive.
    ASSERT_TRUE(eventually([&] { return !ProjectScan::isRunning(id); }, 10000))
        << "the cancel ends the wait for the drive";
    AppState s = container().read(appStateProvider);
    EXPECT_FALSE(s.isProcessing);
    // A cancelled wait is not an error: the project returns to its empty view with no message.
    EXPECT_FALSE(s.errorMessage) << s.errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(home->currentKind(), MainContentKind::emptyProject);

    // Again, and this time the core gives up waiting: the scan runs, and says the drive is not its alone.
    std::optional<QString> noticeText;
    bool noticeShown = false;
    auto inUse = container().listen(appStateProvider, [&](const AppState*, const AppState& now) {
        if (!now.scanSourceInUse || noticeText) return;
        // An empty string marks the notice as seen, so later updates do not queue a second look.
        // It stays empty, and noticeShown false, if the notice is not found.
        noticeText = QString();
        // Looks one event loop turn later, when the processing screen has had the chance to react
        // to the same state.
        QTimer::singleShot(0, window.get(), [&] {
            auto* screen = qobject_cast<ProcessingScreen*>(home->mainArea()->screen());
            auto* notice = screen ? screen->findChild<ScanSourceNotice*>() : nullptr;
            if (!notice) return;
            noticeShown = notice->isVisible();
            noticeText = notice->text();
            shoot(QStringLiteral("source_in_use"));
        });
    });
    // Fetched again because the processing screen has replaced the earlier view, and the old
    // pointer may no longer be valid.
    empty = qobject_cast<ProjectEmptyStateView*>(home->mainArea()->screen());
    ASSERT_NE(empty, nullptr);
    QTest::mouseClick(empty->actionButton(), Qt::LeftButton);
    // The other descriptor stays open through this whole run, so the scan has to finish without
    // having the drive to itself.
    ASSERT_TRUE(eventually(
        [&] { return !ProjectScan::isRunning(id) && home->currentKind() == MainContentKind::clipsGrid; }));
    ::close(other);
    EXPECT_TRUE(noticeShown);
    EXPECT_EQ(noticeText, scanSourceNoticeText(m, core_bridge::DriveHolder::nobody));
    s = container().read(appStateProvider);
    EXPECT_FALSE(s.errorMessage) << s.errorMessage.value_or(QString()).toStdString();
    EXPECT_GT(s.recoveredClips.size(), 0);
    // A scan of a shared drive must still store its clip count in the registry entry, just as the
    // image scan does.
    EXPECT_EQ(container().read(projectsProvider).projects.first().clipCount, s.recoveredClips.size());
}

}  // namespace
