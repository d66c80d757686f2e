/*
 * Scans small FAT32 drive images through the real core and checks the events, exports and progress
 * counts that come out. Clips are made with ffmpeg and copied into an image, a scoped project is
 * created on that image and scanned, and the tests then read the providers or work the grid and
 * the export dialog like a user. The core's data folder is shared by the whole process and must be
 * set before the core is initialised. A test that runs through closes its project and then lets
 * detached work settle, so that nothing reaches into the next one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "app_localizations.h"
#include "export_road_support.h"
#include "fat_image.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "providers/visit_cancellation.h"
#include "qt_printers.h"
#include "run_task.h"
#include "screens/clips_grid_screen.h"
#include "services/clips/clips_insights.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_container.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/date_format.h"
#include "widgets/export/mixed_export_progress_view.h"
#include "workflows/clips/clip_detail.h"
#include "workflows/scans/scoped_image_scan.h"

namespace {

// The order matters: the drive takes cameras by index, so the first four are front, back and both
// repeaters, and the first two are front and back.
const QStringList kCameras = {"front",          "back",        "left_repeater",
                              "right_repeater", "left_pillar", "right_pillar"};
// The event folders carry a later time than the clips inside them, 22-10-00 against 22-09-00 here,
// so a key taken from the folder cannot be mistaken for one made from a clip's time.
const QString kSavedEvent = QStringLiteral("2026-11-03_22-10-00");
const QString kSentryEvent = QStringLiteral("2026-11-04_03-15-20");

// A short H.264 clip made by ffmpeg; each camera gets a picture of its own.
QString makeClip(const QTemporaryDir& work, int index) {
    const QString path = work.filePath(QStringLiteral("clip-%1.mp4").arg(index));
    QProcess p;
    // The hue turns by 50 degrees per index, from 0 to 250 for the six cameras, so no two pictures
    // match. An existing file of the same name is overwritten, which lets every drive reuse these
    // paths.
    p.start(QStringLiteral("ffmpeg"),
            {"-loglevel", "error", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=160x120:rate=10,hue=h=%1").arg(index * 50), "-t", "1", "-c:v",
             "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", path});
    // These checks do not stop the function, so the path is returned even when ffmpeg failed; the
    // error text appears with the exit code.
    EXPECT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return path;
}

// A FAT32 drive made by mkfs.vfat and filled by mtools as the car fills it: six cameras of one saved
// event, four cameras of one minute and two of the next in RecentClips, two cameras of a Sentry event.
QString makeDrive(const QTemporaryDir& work) {
    QList<QString> clips;
    for (int i = 0; i < kCameras.size(); ++i) clips << makeClip(work, i);
    const std::string image = work.filePath(QStringLiteral("drive.img")).toStdString();
    velmora::testing::FatImage drive(image, {.label = "TESLADRIVE"});
    const std::string saved = "/TeslaCam/SavedClips/" + kSavedEvent.toStdString();
    const std::string sentry = "/TeslaCam/SentryClips/" + kSentryEvent.toStdString();
    drive.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/TeslaCam/SavedClips", "/TeslaCam/SentryClips",
                       saved, sentry});
    // Adds up to 14 clips in four events: six in the saved event, four and two in the two
    // RecentClips minutes, and two in the Sentry event. The tests below rely on these numbers.
    for (int i = 0; i < kCameras.size(); ++i) {
        const std::string camera = kCameras[i].toStdString();
        const std::string clip = clips[i].toStdString();
        drive.copy(clip, saved + "/2026-11-03_22-09-00-" + camera + ".mp4");
        if (i < 4) drive.copy(clip, "/TeslaCam/RecentClips/2026-11-03_21-00-00-" + camera + ".mp4");
        if (i < 2) drive.copy(clip, "/TeslaCam/RecentClips/2026-11-03_21-01-00-" + camera + ".mp4");
        if (i < 2) drive.copy(clip, sentry + "/2026-11-04_03-14-00-" + camera + ".mp4");
    }
    return QString::fromStdString(image);
}

// The result points into the given list, so it is valid only while that list lives unchanged. It
// is null if no event holds the file.
const ClipEvent* eventHolding(const QList<ClipEvent>& events, const QString& filename) {
    for (const ClipEvent& event : events)
        for (const RecoveredClip& clip : event.clips)
            if (clip.filename == filename) return &event;
    return nullptr;
}

// The core keeps one data folder for the whole process, so every test here shares one.
const QTemporaryDir& processWork() {
    // Both statics are set up once, on the first call, and the folder comes first because the
    // variables are built from its path. They have to be in the environment before the core is
    // initialised.
    static const QTemporaryDir dir;
    static const bool set = [] {
        qputenv("QUINTREL_CORE_DATA_DIR", dir.filePath("core").toUtf8());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        qputenv("LOCALAPPDATA", dir.filePath("local").toUtf8());
        return true;
    }();
    (void)set;
    return dir;
}

// A new project on the drive, scanned to the end as the window's New Project does it.
bool scanNewDrive(state::ProviderContainer& container, const QString& tag) {
    // Has to come before initialize() below, since the first call points the core at its data
    // folder.
    const QTemporaryDir& work = processWork();
    const QString image = makeDrive(work);
    // makeDrive always writes to the same name, so the image is moved to one that belongs to this
    // tag. QFile::rename does not overwrite, hence the removal of an older file first.
    const QString copy = work.filePath(tag + QStringLiteral(".img"));
    QFile::remove(copy);
    if (!QFile::rename(image, copy)) return false;
    runTask(NativeBridge::instance().initialize());
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project =
        runTask(projects.createScopedProject("everything", "Drive", copy, ProjectSource::image));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    // The scan may take up to 300000 ms, which is five minutes.
    const bool done = runTask(
        runScopedImageScan(appState, {}, classifier, AppLocalizations::of(), project, projects), 300000);
    // Reports the app's own error text; the caller still has to assert the returned value in order
    // to stop.
    EXPECT_TRUE(done) << appState.state().errorMessage.value_or("").toStdString();
    return done;
}

}  // namespace

// A drive image scanned through the real core: the grid's events are the car's events, the summary
// counts them, and the detail dialog names each clip's event folder.
TEST(EventGrouping, TheCamerasOfOneEventOnARealDriveFormOneEvent) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& messages = AppLocalizations::of();
    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    ASSERT_TRUE(scanNewDrive(container, QStringLiteral("grouping")));

    auto visible = container.listen(visibleClipsProvider, [](const SameClipList*, const SameClipList&) {});
    auto grouping =
        container.listen(groupedClipEventsProvider, [](const QList<ClipEvent>*, const QList<ClipEvent>&) {});
    const ClipRows shown = container.read(visibleClipsProvider).clips;
    // 6 + 4 + 2 + 2 clips, as makeDrive laid them out.
    ASSERT_EQ(shown.size(), 14);
    const QList<ClipEvent> events = container.read(groupedClipEventsProvider);
    ASSERT_EQ(events.size(), 4);

    // Events are looked up by a file they hold and not by position, so this test does not depend
    // on their order. The pointers stay valid because the list is const and outlives them.
    const ClipEvent* saved = eventHolding(events, "2026-11-03_22-09-00-front.mp4");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->key, "TeslaCam/SavedClips/" + kSavedEvent);
    EXPECT_EQ(saved->clips.size(), 6);
    // As many cameras as clips means that each clip was given a camera of its own.
    EXPECT_EQ(saved->cameraCount(), 6);

    const ClipEvent* minute = eventHolding(events, "2026-11-03_21-00-00-front.mp4");
    ASSERT_NE(minute, nullptr);
    EXPECT_EQ(minute->clips.size(), 4);
    EXPECT_EQ(minute->cameraCount(), 4);
    const ClipEvent* next = eventHolding(events, "2026-11-03_21-01-00-front.mp4");
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, minute) << "the next minute of RecentClips is an event of its own";
    EXPECT_EQ(next->clips.size(), 2);

    const ClipEvent* sentry = eventHolding(events, "2026-11-04_03-14-00-front.mp4");
    ASSERT_NE(sentry, nullptr);
    EXPECT_EQ(sentry->key, "TeslaCam/SentryClips/" + kSentryEvent);
    EXPECT_EQ(sentry->cameraCount(), 2);

    // The summary counts the distinct folders: the saved event, the Sentry event and RecentClips.
    QList<RecoveredClip> list;
    for (const RecoveredClip& clip : shown) list << clip;
    // One less than the four events of the grid: the two minutes of RecentClips lie in the same
    // folder and count once here.
    EXPECT_EQ(RecoveryStats::from(list).eventCount, 3);

    // The detail dialog's "Event" row names the clip's folder on the drive.
    for (const RecoveredClip& clip : saved->clips) {
        // The same camera label is passed for all six clips, since only the event row is looked
        // at.
        const auto rows = clipDetailRows(messages, clip, QStringLiteral("Front"));
        // The row is found by its translated label, so the rows must be built from the same
        // messages object.
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const ClipDetailRow& r) {
            return r.label == messages.clipDetailEvent();
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->value, "TeslaCam/SavedClips/" + kSavedEvent);
    }
    appState.closeProject();
    // The project list's refresh after the scan and the close's cancels end with the core's answers.
    testing_support::settleDetachedWork();
}

// The drive's event folders hold no event.json: an export of every clip has nothing more to copy and
// ends in plain success, without an encrypted part to tell of.
TEST(EventGrouping, AnExportOfEventsWithoutEventDetailsEndsInSuccess) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    // Replaces the visit's cancel functions with empty ones, so that none of them has an effect
    // during the export.
    state::ProviderScope scope(std::vector<state::Override>{visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    auto& appState = state::notifierOf(scope.container(), appStateProvider);
    ASSERT_TRUE(scanNewDrive(scope.container(), QStringLiteral("export")));
    QWidget window;
    ClipsGridScreen* grid = nullptr;
    // An ASSERT inside the helper would leave only the helper; this wrapper ends the test too,
    // before a null grid is used.
    ASSERT_NO_FATAL_FAILURE(grid = export_road::showGridWithAllSelected(window));
    ASSERT_EQ(appState.state().selectedClipIds.size(), 14);

    const QString folder = processWork().filePath(QStringLiteral("exported"));
    QDir().mkpath(folder);
    QTest::mouseClick(grid->exportButton(), Qt::LeftButton);
    export_road::chooseFolder(folder);
    // The dialog does not have to be there as soon as the folder is chosen, so the test polls for
    // it before taking the pointer.
    ASSERT_TRUE(export_road::eventually([&] { return export_road::progressDialog(&window) != nullptr; }));
    RecoveryProgressDialog* dialog = export_road::progressDialog(&window);
    EXPECT_FALSE(dialog->progressView()->encryptedPart()->isVisibleTo(dialog)) << "no encrypted clips";
    ASSERT_TRUE(export_road::eventually([&] { return dialog->run()->completed(); }, 120000));
    EXPECT_EQ(dialog->run()->successCount(), 14);
    // Plain success shows in several places at once: the heading for a complete recovery, no error
    // message, and neither the error text nor the failure line visible.
    EXPECT_EQ(dialog->heading()->text(), m.clipsGridRecoveryComplete());
    EXPECT_EQ(dialog->run()->errorMessage(), std::nullopt);
    EXPECT_FALSE(dialog->errorText()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->failLine()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->progressView()->encryptedPart()->isVisibleTo(dialog));
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());
    // The clips land directly in the chosen folder. Fourteen files also prove that no clip
    // overwrote another.
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files).size(), 14);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    // From here on the dialog may be gone, so its pointer is not used again; the test only waits
    // until the window has no such dialog.
    ASSERT_TRUE(export_road::eventually([&] { return export_road::progressDialog(&window) == nullptr; }));
    appState.closeProject();
    testing_support::settleDetachedWork();
}

// The last phase counts, as its total, the clips it works through: the previews those that need one
// (a clip whose file holds no video needs none), the camera identification every clip.
TEST(EventGrouping, ThePreviewsCountTheClipsThatNeedOne) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto& m = AppLocalizations::of();
    const QTemporaryDir& work = processWork();
    const QString good = makeClip(work, 0);
    const QString junk = work.filePath(QStringLiteral("junk.mp4"));
    {
        // The block closes the file, and with it writes out its 64 KiB of filler, before it is
        // copied into the image.
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64 * 1024, 'x'));
    }
    const std::string image = work.filePath(QStringLiteral("previews.img")).toStdString();
    {
        // The drive object goes out of scope before the core opens the image.
        velmora::testing::FatImage drive(image, {.label = "TESLADRIVE"});
        drive.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
        drive.copy(good.toStdString(), "/TeslaCam/RecentClips/2026-11-03_21-00-00-front.mp4");
        drive.copy(good.toStdString(), "/TeslaCam/RecentClips/2026-11-03_21-00-00-back.mp4");
        drive.copy(junk.toStdString(), "/TeslaCam/RecentClips/2026-11-03_21-01-00-front.mp4");
    }
    runTask(NativeBridge::instance().initialize());
    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project = runTask(projects.createScopedProject(
        "everything", "Drive", QString::fromStdString(image), ProjectSource::image));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    // The pairs of message and total in the order they appeared, with direct repeats left out.
    QList<std::pair<QString, qint64>> totals;
    qint64 listed = 0;
    auto seen = container.listen(appStateProvider, [&](const AppState*, const AppState& s) {
        // The listener hears every state change, so anything outside a running phase 4 is skipped.
        // The processing state is tested before it is read, because it may be absent.
        if (!s.isProcessing || !s.processingState || s.processingState->phaseNumber != 4) return;
        // Overwritten on each update, so it ends as the size of the list at the last update of
        // that phase.
        listed = s.recoveredClips.size();
        const auto entry = std::make_pair(s.processingState->message, s.processingState->totalClips);
        if (totals.isEmpty() || totals.last() != entry) totals.append(entry);
    });
    ASSERT_TRUE(runTask(runScopedImageScan(appState, {}, classifier, m, project, projects), 300000))
        << appState.state().errorMessage.value_or("").toStdString();
    const ClipList clips = appState.state().recoveredClips;
    const qint64 recoverable = recoverableResults(clips).size();
    ASSERT_EQ(recoverable, 2) << "the file without video is no recoverable clip";
    // Keeps the two expected totals apart. If they were equal, the loop below could not tell which
    // clips a stage had counted.
    ASSERT_GT(listed, recoverable) << "but it is among the clips of the run";
    // Without a previews entry the loop would never reach the check this test is about.
    ASSERT_TRUE(std::any_of(totals.begin(), totals.end(),
                            [&](const auto& t) { return t.first == m.scanStagePreviews(); }));
    // The previews must count 2, the clips with video. Every other message of the phase must count
    // the whole list, the file without video included.
    for (const auto& [message, total] : totals) {
        if (message == m.scanStagePreviews())
            EXPECT_EQ(total, recoverable) << "previews";
        else
            EXPECT_EQ(total, listed) << message.toStdString();
    }
    appState.closeProject();
    testing_support::settleDetachedWork();
}

// The grouped grid of the scanned drive and the completion of an export that saved every clip, in both
// themes and two languages, for a person to look at.
TEST(EventGrouping, Screenshots) {
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    // Leaves before the costly scan when no target folder is given.
    if (dir.isEmpty()) GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    state::ProviderScope scope(std::vector<state::Override>{visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    ASSERT_TRUE(scanNewDrive(scope.container(), QStringLiteral("screenshots")));
    // One scan serves all four rounds, two languages with two themes each.
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            // Language, date format and theme are global and are set before the grid is built, so
            // that it comes up in the right look from the start.
            AppLocalizations::setCurrentLocale(locale);
            date_format::setFormattingLocale(locale);
            AppTheme::setCurrent(AppTheme::forBrightness(b));
            qApp->setPalette(AppTheme::current().palette());
            qApp->setStyleSheet(AppTheme::current().styleSheet());
            ClipsGridScreen grid;
            grid.resize(1280, 800);
            grid.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
            // Leaves the shown grid some time to finish drawing before it is grabbed.
            QTest::qWait(300);
            QCoreApplication::processEvents();
            // Gives each round its own file names, for example events_de_dark.png.
            const QString look =
                QStringLiteral("%1_%2").arg(locale, b == Brightness::dark ? "dark" : "light");
            grid.grab().save(QString::fromUtf8(dir) + QStringLiteral("/events_") + look +
                             QStringLiteral(".png"));
            grid.hide();

            // The selection lives in the app state, which all rounds share; the round before left
            // every clip selected.
            state::notifierOf(scope.container(), appStateProvider).selectClips({});
            QWidget window;
            ClipsGridScreen* shown = nullptr;
            ASSERT_NO_FATAL_FAILURE(shown = export_road::showGridWithAllSelected(window));
            // A folder per round, such as shots-en_light, so an export does not meet the files of
            // an earlier one.
            const QString folder = processWork().filePath(QStringLiteral("shots-") + look);
            QDir().mkpath(folder);
            QTest::mouseClick(shown->exportButton(), Qt::LeftButton);
            export_road::chooseFolder(folder);
            ASSERT_TRUE(
                export_road::eventually([&] { return export_road::progressDialog(&window) != nullptr; }));
            RecoveryProgressDialog* dialog = export_road::progressDialog(&window);
            ASSERT_TRUE(export_road::eventually([&] { return dialog->run()->completed(); }, 120000));
            // The main area of a 1280 x 800 and of a 1024 x 700 window.
            for (const QSize size : {QSize(999, 800), QSize(743, 700)}) {
                window.resize(size);
                // The grid is fitted to the window by hand after each change of size.
                shown->setGeometry(window.rect());
                QTest::qWait(100);
                // The file is named after the full window and not the grabbed area: a width of 999
                // is above 900 and gives 1280, while 743 gives 1024.
                window.grab().save(QString::fromUtf8(dir) + QStringLiteral("/export_complete_") + look +
                                   QStringLiteral("_%1.png").arg(size.width() > 900 ? 1280 : 1024));
            }
            // The dialog is closed and seen to be gone before the window it belongs to is
            // destroyed at the end of the round.
            QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
            ASSERT_TRUE(
                export_road::eventually([&] { return export_road::progressDialog(&window) == nullptr; }));
        }
    }
    // Language and date format outlive the test, so both go back to English for whatever runs next
    // in this process.
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    date_format::setFormattingLocale(QStringLiteral("en"));
    state::notifierOf(scope.container(), appStateProvider).closeProject();
    testing_support::settleDetachedWork();
}
