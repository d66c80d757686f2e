#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_localizations.h"
#include "fixture_files.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/project_list_screen.h"
#include "screens/project_row.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_area.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/projects/new_project_dialog.h"

namespace {

bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// The road a person walks, through the window, on the real core and a real Tesla drive image:
// a new project, its scan, its clips, back to the list, reopened, and deleted.
TEST(MainRoadThroughTheWindow, NewProjectScanReopenAndDelete) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const QString image = work.filePath("teslacam_exfat.img");
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
    testing_support::runToEnd(NativeBridge::instance().initialize());

    const QString registry = work.filePath("registry");
    QDir().mkpath(registry);
    state::ProviderScope scope(
        {projectsProvider.overrideWith([registry] { return std::make_shared<ProjectsNotifier>(registry); })});
    auto& container = state::ProviderScope::root();
    QList<MainContentKind> seen;
    auto kinds = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        const MainContentKind kind = HomeScreen::mainContentKind(s, automaticResultWork().value());
        if (seen.isEmpty() || seen.last() != kind) seen.append(kind);
    });

    MainWindow window;
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    HomeScreen* home = window.homeScreen();
    ASSERT_TRUE(eventually([&] { return !container.read(projectsProvider).isLoading; }));

    // New project: the file picked in the file dialog names it; Create & Scan closes the dialog.
    QTest::mouseClick(home->sidebar()->newProjectTile(), Qt::LeftButton);
    auto* dialog = window.findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
    QFileDialog* files = dialog->fileDialog();
    ASSERT_NE(files, nullptr);
    files->setDirectory(work.path());
    auto* fileName = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(fileName, nullptr);
    fileName->setText(QStringLiteral("teslacam_exfat.img"));
    QTest::keyClick(fileName, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return dialog->imagePath().has_value(); }, 5000));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("teslacam_exfat"));
    QPointer<NewProjectDialog> open(dialog);
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);

    ASSERT_TRUE(eventually([&] { return home->currentKind() == MainContentKind::clipsGrid; }))
        << "the scan ends in the project's clips";
    EXPECT_TRUE(open.isNull()) << "the dialog closed itself";
    EXPECT_TRUE(seen.contains(MainContentKind::processing)) << "the processing screen showed the scan";
    const AppState scanned = container.read(appStateProvider);
    ASSERT_TRUE(scanned.selectedProject.has_value());
    EXPECT_TRUE(scanned.selectedProject->isScoped());
    EXPECT_EQ(scanned.selectedProject->name, QStringLiteral("teslacam_exfat"));
    const qsizetype clipCount = scanned.recoveredClips.size();
    EXPECT_EQ(clipCount, 5) << "the default goal finds the deleted clips whose data survives";
    auto* grid = qobject_cast<ClipsGridScreen*>(home->mainArea()->screen());
    ASSERT_NE(grid, nullptr);
    const qsizetype visibleCount = container.read(visibleClipsProvider).clips.size();
    EXPECT_GT(visibleCount, 0);
    EXPECT_EQ(grid->countLabel()->text(), AppLocalizations::of().clipsGridClipsFoundCount(visibleCount));
    EXPECT_TRUE(eventually([&] { return !container.read(appStateProvider).isProcessing; }));

    // Back to the list: the row carries the project's counts.
    QTest::mouseClick(home->sidebar()->currentProject()->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        auto* list = qobject_cast<ProjectListScreen*>(home->mainArea()->screen());
        return list && list->rows().size() == 1 && !container.read(projectsProvider).isLoading;
    }));
    auto* list = qobject_cast<ProjectListScreen*>(home->mainArea()->screen());
    // The registry takes the run's counts just after the run ends.
    EXPECT_TRUE(eventually([&] { return list->rows().first()->project().clipCount > 0; }));
    ProjectRow* row = list->rows().first();
    EXPECT_EQ(row->project().name, QStringLiteral("teslacam_exfat"));
    EXPECT_EQ(home->sidebar()->recentProjects()->tiles().size(), 1);

    // Reopen from the row: loading, then the same clips.
    seen.clear();
    QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(eventually([&] { return home->currentKind() == MainContentKind::clipsGrid; }));
    EXPECT_TRUE(seen.contains(MainContentKind::projectLoading));
    EXPECT_EQ(container.read(appStateProvider).recoveredClips.size(), clipCount);

    // Delete: the confirmation, then the registry and the row are gone.
    QTest::mouseClick(home->sidebar()->currentProject()->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        auto* l = qobject_cast<ProjectListScreen*>(home->mainArea()->screen());
        return l && l->rows().size() == 1;
    }));
    list = qobject_cast<ProjectListScreen*>(home->mainArea()->screen());
    QTest::mouseClick(list->rows().first()->deleteButton(), Qt::LeftButton);
    auto* confirm = window.findChild<OverlayDialog*>(QStringLiteral("deleteProjectDialog"));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("confirmDelete")), Qt::LeftButton);
    ASSERT_TRUE(eventually(
        [&] { return container.read(projectsProvider).projects.isEmpty() && list->rows().isEmpty(); }));
    EXPECT_TRUE(list->emptyState()->isVisible());
    EXPECT_TRUE(home->sidebar()->recentProjects()->tiles().isEmpty());
    // The classifier's run and the cancels of the closed visits still wait for the core's answers.
    testing_support::settleDetachedWork();
}

}  // namespace
