#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "app_localizations.h"
#include "export_road_support.h"
#include "fixture_files.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "screens/clips_grid_screen.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/export/recovery_progress_dialog.h"
#include "workflows/scans/scoped_image_scan.h"

using namespace export_road;

namespace {

// A scoped project scanned on the generated image, exported from the window by clicks and keys: once
// cancelled after the first chunk, once in full. The files match the image's truth byte for byte and
// nothing is written outside the chosen folders.
TEST(ExportRoad, SelectionExportsIntoTheChosenFolderAndCancelStopsBetweenChunks) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
    qputenv("TMPDIR", work.filePath("tmp").toUtf8());
    QDir().mkpath(work.filePath("tmp"));
    const QString image = work.filePath("source/teslacam_exfat.img");
    QDir().mkpath(work.filePath("source"));
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
    QFile truthFile(FIXTURE_TRUTH);
    ASSERT_TRUE(truthFile.open(QIODevice::ReadOnly));
    const QJsonObject truth = QJsonDocument::fromJson(truthFile.readAll()).object();
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    runTask(NativeBridge::instance().initialize());

    state::ProviderScope scope;
    auto& container = scope.container();
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project =
        runTask(projects.createScopedProject("everything", "Drive", image, ProjectSource::image));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    ASSERT_TRUE(runTask(runScopedImageScan(appState, {}, classifier, m, project, projects), 300000));

    QWidget window;
    ClipsGridScreen* grid = nullptr;
    ASSERT_NO_FATAL_FAILURE(grid = showGridWithAllSelected(window));
    const qsizetype selected = appState.state().selectedClipIds.size();
    ASSERT_GT(selected, 20) << "two chunks at least";
    ASSERT_TRUE(grid->exportButton()->isEnabled());

    const QString exports = work.filePath("exports");
    QDir().mkpath(exports + "/first");
    QDir().mkpath(exports + "/second");
    auto outsideExports = [&] {
        QMap<QString, QString> files = tree(work.path());
        for (auto it = files.begin(); it != files.end();) {
            const bool appOwn =
                it.key().startsWith("core/") || it.key().startsWith("data/") || it.key().startsWith("local/");
            it = (appOwn || it.key().startsWith("exports/")) ? files.erase(it) : std::next(it);
        }
        return files;
    };
    const QMap<QString, QString> before = outsideExports();

    // First run: Cancel is clicked as soon as the first chunk of 20 has been saved.
    QTest::mouseClick(grid->exportButton(), Qt::LeftButton);
    chooseFolder(exports + "/first");
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) != nullptr; }));
    RecoveryProgressDialog* dialog = progressDialog(&window);
    QObject::connect(dialog->run(), &RecoveryProgressRun::changed, dialog, [dialog] {
        if (dialog->run()->processed() == 20 && dialog->cancelButton()->isEnabled())
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(eventually([&] { return dialog->run()->completed(); }, 120000));
    // Stopped after saving clips: an outcome with issues that says what it kept and what it left.
    EXPECT_EQ(dialog->heading()->text(), dialog->run()->successCount() > 0 ? m.selectedExportIssuesTitle()
                                                                           : m.selectedExportPendingTitle());
    EXPECT_TRUE(dialog->stoppedText()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->successLine()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->run()->successCount() + dialog->run()->failCount(), 20);
    EXPECT_TRUE(dialog->doneButton()->isVisible());
    EXPECT_FALSE(dialog->cancelButton()->isVisible());
    const int firstSaved = int(dialog->run()->successCount());
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) == nullptr; }));
    QStringList firstClips = QDir(exports + "/first").entryList({"*.mp4"}, QDir::Files);
    EXPECT_EQ(firstClips.size(), firstSaved);

    // Second run: everything, with the event details of the saved events.
    QTest::mouseClick(grid->exportButton(), Qt::LeftButton);
    chooseFolder(exports + "/second");
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) != nullptr; }));
    dialog = progressDialog(&window);
    ASSERT_TRUE(eventually([&] { return dialog->run()->completed(); }, 120000));
    EXPECT_FALSE(dialog->run()->cancelled());
    EXPECT_EQ(dialog->run()->successCount() + dialog->run()->failCount(), selected);
    EXPECT_TRUE(dialog->savedToLine()->isVisible());
    EXPECT_EQ(dialog->savedToLine()->text(), m.clipsGridFilesSavedTo(exports + "/second"));
    const qint64 saved = dialog->run()->successCount();
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) == nullptr; }));

    const QStringList written = QDir(exports + "/second").entryList({"*.mp4"}, QDir::Files);
    EXPECT_EQ(written.size(), saved);
    expectTruth(truth, {exports + "/first", exports + "/second"});

    // Third run: the same clips again into the same folder. The completion says that the clips met files
    // already there (not that the selection shared names), and each event's details lie beside its copies.
    QTest::mouseClick(grid->exportButton(), Qt::LeftButton);
    chooseFolder(exports + "/second");
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) != nullptr; }));
    dialog = progressDialog(&window);
    ASSERT_TRUE(eventually([&] { return dialog->run()->completed(); }, 120000));
    const QString notice = dialog->noticeText()->text();
    const bool sharedBefore = std::any_of(written.begin(), written.end(), [](const QString& name) {
        return name.contains(QLatin1String(" ("));
    });
    qint64 besideEarlier = 0;
    const QStringList notices = notice.split(QStringLiteral("\n\n"));
    for (qint64 n = 1; n <= dialog->run()->successCount() && !besideEarlier; ++n)
        if (notices.contains(m.exportExistingNameNotice(n))) besideEarlier = n;
    EXPECT_GE(besideEarlier, 18) << notice.toStdString();
    if (!sharedBefore) {
        EXPECT_FALSE(notice.contains(m.exportCollisionNotice(dialog->run()->successCount())))
            << notice.toStdString();
    }
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return progressDialog(&window) == nullptr; }));
    for (const QJsonValue& v : truth.value("files").toArray()) {
        const QJsonObject f = v.toObject();
        if (f.value("kind").toString() != "event-json" || !f.value("live").toBool()) continue;
        const QString event = QFileInfo(f.value("path").toString()).dir().dirName();
        const QString copy = exports + "/second/" + event + "-event (2).json";
        ASSERT_TRUE(QFileInfo::exists(copy)) << "the copies' own event details: " << event.toStdString();
        EXPECT_EQ(sha256(copy), f.value("sha256").toString());
        EXPECT_FALSE(QFileInfo::exists(exports + "/second/" + event + "-event (3).json")) << "one copy a run";
    }
    EXPECT_EQ(outsideExports(), before) << "nothing is written beside the chosen folders";
    EXPECT_EQ(sha256(image), truth.value("sha256").toString()) << "the source is read only";
    appState.closeProject();
    // The list's refresh and the grid's trust query still wait for the core's answers: they end here.
    testing_support::settleDetachedWork();
}

}  // namespace
