// Creates a project through the window (New Project, the file picker, Create & Scan) on the image it is
// given, says "scanning <id>" once the core scans it, and goes on until it is killed: the test kills it
// there and reopens the registry.
//
// Usage: scan_until_killed IMAGE REGISTRY_DIR   (QUINTREL_CORE_DATA_DIR and XDG_DATA_HOME as the test's)
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>
#include <cstdio>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "widgets/projects/new_project_dialog.h"

namespace {

bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

int fail(const char* why) {
    std::fprintf(stderr, "scan_until_killed: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3) return fail("usage: scan_until_killed IMAGE REGISTRY_DIR");
    const QString image = QString::fromLocal8Bit(argv[1]);
    const QString registry = QString::fromLocal8Bit(argv[2]);
    QStandardPaths::setTestModeEnabled(true);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    testing_support::runToEnd(NativeBridge::instance().initialize());
    state::ProviderScope scope(std::vector<state::Override>{
        projectsProvider.overrideWith([registry] { return std::make_shared<ProjectsNotifier>(registry); })});
    auto& container = state::ProviderScope::root();

    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return fail("window not shown");
    if (!eventually([&] { return !container.read(projectsProvider).isLoading; })) return fail("no registry");
    QTest::mouseClick(window.homeScreen()->sidebar()->newProjectTile(), Qt::LeftButton);
    auto* dialog = window.findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
    if (!dialog) return fail("no dialog");
    QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
    QFileDialog* files = dialog->fileDialog();
    if (!files) return fail("no file picker");
    files->setDirectory(QFileInfo(image).path());
    auto* fileName = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!fileName) return fail("no file name field");
    fileName->setText(QFileInfo(image).fileName());
    QTest::keyClick(fileName, Qt::Key_Return);
    if (!eventually([&] { return dialog->imagePath().has_value(); }, 5000)) return fail("no image taken");
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    QString id;
    if (!eventually([&] {
            const AppState s = container.read(appStateProvider);
            if (!s.isProcessing || !s.selectedProject) return false;
            id = s.selectedProject->id;
            return NativeBridge::instance().scanProgress(id).has_value();
        }))
        return fail("the scan did not start");
    std::printf("scanning %s\n", id.toUtf8().constData());
    std::fflush(stdout);
    eventually([] { return false; }, 600000);
    return 0;
}
