#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/clock_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/processing_screen.h"
#include "screens/project_empty_state_view.h"
#include "screens/project_list_screen.h"
#include "screens/project_loading_screen.h"
#include "screens/project_open_routine.h"
#include "screens/project_row.h"
#include "screens/shell/app_error_presenter.h"
#include "screens/shell/brand_wordmark.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_area.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "services/native_bridge/native_bridge.h"
#include "services/projects/project_open.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "theme/app_theme.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/drives/source_notices.h"
#include "widgets/projects/new_project_dialog.h"
#include "widgets/projects/recovery_goal_chooser.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

static void initViewAssets() { Q_INIT_RESOURCE(assets); }

using namespace std::chrono_literals;
using core_bridge::DriveHolder;
using testing_support::drainEvents;
using testing_support::runToEnd;
using testing_support::settleDetachedWork;

namespace {

RecoveredClip clip(const QString& id, qint64 size = 1000,
                   const QString& disposition = QStringLiteral("recoverable")) {
    RecoveredClip c;
    c.id = id;
    c.size = size;
    c.resultDisposition = disposition;
    return c;
}

Project project(const QString& id, ProjectSource source = ProjectSource::image,
                const QString& path = QStringLiteral("/images/drive.img")) {
    Project p = Project::create(id, QStringLiteral("Project ") + id, path, source);
    return p;
}

QString writeFile(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(1 << 20, 0));
    return path;
}

#ifdef SCREENS_WITH_REGISTRY
// The real core, started once: the registry asks it for each project's result snapshot.
class RealCore : public ::testing::Environment {
  public:
    void SetUp() override {
        qputenv("QUINTREL_CORE_DATA_DIR", data.filePath(QStringLiteral("core")).toUtf8());
        runToEnd(NativeBridge::instance().initialize());
    }
    QTemporaryDir data;
};
const auto* const realCore = ::testing::AddGlobalTestEnvironment(new RealCore);
#endif

// Each test gets its own registry folder, virtual time and scripted native calls.
class ScreensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        clock = std::make_shared<async::FakeClock>();
        const QString registry = dir.filePath(QStringLiteral("registry"));
        QDir().mkpath(registry);
        auto waits = driveWaits;
        auto cancels = nativeCancels;
        scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            clockProvider.overrideWithValue(clock), projectsProvider.overrideWith([registry] {
                return std::make_shared<ProjectsNotifier>(registry);
            }),
            visitCancellationProvider.overrideWithValue(
                VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}}),
            processingDriveWaitProvider.overrideWithValue(
                [waits](const QString& id) -> std::optional<RawDeviceWait> {
                    if (!waits->contains(id)) return std::nullopt;
                    return RawDeviceWait{waits->value(id), QString(), 0, 0};
                }),
            processingNativeCancelProvider.overrideWithValue(
                [cancels](const QString& id) -> QCoro::Task<bool> {
                    cancels->append(id);
                    co_return true;
                })});
        runningAtStart = async::detachedRunning();
    }
    void TearDown() override {
        window.reset();
        drainEvents();
        // A cancel that went to the core still waits for its answer: it ends here, inside the test.
        settleDetachedWork(clock.get(), runningAtStart);
        scope.reset();
    }

    MainWindow& showWindow(QSize size = {1280, 800}) {
        window = std::make_unique<MainWindow>();
        window->resize(size);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        drainEvents();
        return *window;
    }

    state::ProviderContainer& container() { return state::ProviderScope::root(); }
    AppStateNotifier& appState() { return state::notifierOf(container(), appStateProvider); }
    ProjectsNotifier& projects() { return state::notifierOf(container(), projectsProvider); }
    QWidget* mainScreen() { return window->homeScreen()->mainArea()->screen(); }

    template <typename T>
    T* find(const QString& name) {
        return window->findChild<T*>(name);
    }

    QTemporaryDir dir;
    std::shared_ptr<async::FakeClock> clock;
    std::shared_ptr<QHash<QString, DriveHolder>> driveWaits = std::make_shared<QHash<QString, DriveHolder>>();
    std::shared_ptr<QStringList> nativeCancels = std::make_shared<QStringList>();
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<MainWindow> window;
    int runningAtStart = 0;
};

TEST(MainContentSwitch, FirstMatchingRuleWins) {
    const Project selected = project(QStringLiteral("a"));
    auto with = [&](auto change) {
        AppState s;
        s.selectedProject = selected;
        change(s);
        return s;
    };
    const AutomaticResultWork mine{QStringLiteral("a"), 1, 4, 3};
    const AutomaticResultWork other{QStringLiteral("b"), 1, 4, 3};
    struct Case {
        const char* what;
        AppState state;
        std::optional<AutomaticResultWork> work;
        bool blocked;
        MainContentKind expected;
    };
    const std::vector<Case> cases = {
        {"no project", AppState{}, std::nullopt, false, MainContentKind::projectList},
        {"no project, work for some project", AppState{}, mine, false, MainContentKind::projectList},
        {"loading", with([](AppState& s) { s.isLoadingProject = true; }), std::nullopt, false,
         MainContentKind::projectLoading},
        {"loading beats processing", with([](AppState& s) { s.isLoadingProject = s.isProcessing = true; }),
         std::nullopt, false, MainContentKind::projectLoading},
        {"processing", with([](AppState& s) { s.isProcessing = true; }), std::nullopt, false,
         MainContentKind::processing},
        {"encrypted clips waiting", with([](AppState& s) { s.recoveredClips = {clip("x")}; }), std::nullopt,
         true, MainContentKind::processing},
        {"no clips", with([](AppState&) {}), std::nullopt, false, MainContentKind::emptyProject},
        {"clips", with([](AppState& s) { s.recoveredClips = {clip("x")}; }), std::nullopt, false,
         MainContentKind::clipsGrid},
        {"work for the selected project replaces loading",
         with([](AppState& s) { s.isLoadingProject = true; }), mine, false,
         MainContentKind::automaticResultWork},
        {"work for the selected project replaces processing",
         with([](AppState& s) { s.isProcessing = true; }), mine, false, MainContentKind::automaticResultWork},
        {"work for another project changes nothing", with([](AppState& s) { s.isProcessing = true; }), other,
         false, MainContentKind::processing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HomeScreen::mainContentKind(c.state, c.work, c.blocked), c.expected) << c.what;
    }
}

TEST(RawDiskAccess, ErrorTextsAndDeviceNames) {
    struct Case {
        const char* text;
        bool raw;
    };
    for (const Case& c : std::vector<Case>{{"Permission denied (os error 13)", true},
                                           {"user is not in the Operator group", true},
                                           {"permission denied opening /dev/disk4", true},
                                           {"Permission denied: raw backing identity", true},
                                           {"Access is denied", false},
                                           {"permission denied", false}}) {
        EXPECT_EQ(HomeScreen::isRawDiskAccessError(QString::fromLatin1(c.text)), c.raw) << c.text;
    }
    EXPECT_EQ(HomeScreen::grantAccessDeviceName(project("a", ProjectSource::rawDevice, "/dev/rdisk4s1")),
              std::optional<QString>(QStringLiteral("disk4")));
    EXPECT_EQ(HomeScreen::grantAccessDeviceName(project("a", ProjectSource::rawDevice, "/dev/disk5")),
              std::optional<QString>(QStringLiteral("disk5")));
    EXPECT_EQ(
        HomeScreen::grantAccessDeviceName(project("a", ProjectSource::rawDevice, "\\\\.\\PhysicalDrive1")),
        std::nullopt);
    EXPECT_EQ(HomeScreen::grantAccessDeviceName(std::nullopt), std::nullopt);
}

TEST_F(ScreensTest, TheMainAreaKeepsItsScreenWhileTheKindStays) {
    showWindow();
    QPointer<QWidget> list = mainScreen();
    EXPECT_NE(qobject_cast<ProjectListScreen*>(list), nullptr);
    appState().setError(QStringLiteral("x"));
    appState().clearError();
    drainEvents();
    EXPECT_EQ(mainScreen(), list.data())
        << "a state change of another kind keeps the list (and its loaded projects)";

    const Project p = project(QStringLiteral("a"));
    appState().openProject(p);
    drainEvents();
    QPointer<QWidget> loading = mainScreen();
    ASSERT_NE(qobject_cast<ProjectLoadingScreen*>(loading), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(list.isNull()) << "the replaced screen is gone";
    appState().updateLoadingProgress(QStringLiteral("Loading clips..."), 0.3);
    drainEvents();
    EXPECT_EQ(mainScreen(), loading.data());
    EXPECT_EQ(find<QLabel>(QStringLiteral("loadingMessage"))->text(), QStringLiteral("Loading clips..."));
    EXPECT_EQ(find<QLabel>(QStringLiteral("loadingProjectName"))->text(), p.name);

    appState().setRecoveredClips({});
    drainEvents();
    EXPECT_NE(qobject_cast<ProjectEmptyStateView*>(mainScreen()), nullptr);

    appState().startProcessing(0, QStringLiteral("Scanning..."));
    drainEvents();
    QPointer<QWidget> processing = mainScreen();
    ASSERT_NE(qobject_cast<ProcessingScreen*>(processing), nullptr);
    ProcessingState progress;
    progress.message = QStringLiteral("Scanning disk");
    progress.bytesScanned = 1;
    progress.totalBytes = 4;
    appState().updateProcessingState(progress);
    drainEvents();
    EXPECT_EQ(mainScreen(), processing.data());
    EXPECT_EQ(find<QLabel>(QStringLiteral("processingPercent"))->text(), QStringLiteral("25%"));

    appState().setRecoveredClips({clip("c1"), clip("c2")});
    appState().finishProcessing();
    drainEvents();
    auto* grid = qobject_cast<ClipsGridScreen*>(mainScreen());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->countLabel()->text(), AppLocalizations::of().clipsGridClipsFoundCount(2));

    automaticResultWork().set(AutomaticResultWork{p.id, 2, 0, appState().sessionGeneration()});
    drainEvents();
    EXPECT_EQ(window->homeScreen()->currentKind(), MainContentKind::automaticResultWork);
    EXPECT_EQ(find<QLabel>(QStringLiteral("automaticWorkText"))->text(),
              QStringLiteral("Validating and salvaging playable footage: 2/0 candidates"));
    EXPECT_EQ(find<QProgressBar>(QStringLiteral("automaticWorkBar"))->maximum(), 0)
        << "no total: an animated bar";
    automaticResultWork().set(std::nullopt);

    appState().closeProject();
    drainEvents();
    EXPECT_NE(qobject_cast<ProjectListScreen*>(mainScreen()), nullptr);
}

TEST_F(ScreensTest, AutomaticWorkCancelActsOnlyForTheCurrentVisit) {
    showWindow();
    const Project p = project(QStringLiteral("a"));
    appState().openProject(p);
    const qint64 firstVisit = appState().sessionGeneration();
    automaticResultWork().set(AutomaticResultWork{p.id, 1, 5, firstVisit});
    drainEvents();
    appState().closeProject();
    appState().openProject(p);
    drainEvents();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("automaticWorkCancel")), Qt::LeftButton);
    EXPECT_NE(appState().openCancelledGeneration(), std::optional<qint64>(appState().sessionGeneration()))
        << "an older visit's work does not cancel this open";
    automaticResultWork().set(AutomaticResultWork{p.id, 1, 5, appState().sessionGeneration()});
    drainEvents();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("automaticWorkCancel")), Qt::LeftButton);
    EXPECT_EQ(appState().openCancelledGeneration(), std::optional<qint64>(appState().sessionGeneration()));
    automaticResultWork().set(std::nullopt);
}

TEST_F(ScreensTest, AnErrorIsPresentedOnceAndClosedByOkEscapeOrAClickOutside) {
    showWindow();
    auto errorDialogs = [this] {
        QList<OverlayDialog*> found;
        for (auto* overlay : OverlayDialog::openOverlays(window.get()))
            if (overlay->objectName() == QLatin1String("errorDialog")) found.append(overlay);
        return found;
    };
    appState().setError(QStringLiteral("Replaced before the frame"));
    appState().setError(QStringLiteral("Scan failed: disk unreadable"));
    window->homeScreen()->errorPresenter()->rebuild();
    window->homeScreen()->errorPresenter()->rebuild();
    drainEvents();
    ASSERT_EQ(errorDialogs().size(), 1) << "two builds with one message open one dialog";
    OverlayDialog* dialog = errorDialogs().first();
    EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Error"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("errorDialogMessage"))->text(),
              QStringLiteral("Scan failed: disk unreadable"));
    EXPECT_FALSE(container().read(appStateProvider).errorMessage.has_value()) << "taken from the state";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    EXPECT_TRUE(errorDialogs().isEmpty()) << "Enter presses OK";

    appState().setError(QStringLiteral("second"));
    drainEvents();
    ASSERT_EQ(errorDialogs().size(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(errorDialogs().first()->isAncestorOf(QApplication::focusWidget())) << "Tab stays inside";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(errorDialogs().isEmpty());

    appState().setError(QStringLiteral("third"));
    drainEvents();
    ASSERT_EQ(errorDialogs().size(), 1);
    QTest::mouseClick(errorDialogs().first(), Qt::LeftButton, {}, QPoint(5, 5));
    drainEvents();
    EXPECT_TRUE(errorDialogs().isEmpty()) << "a click outside the panel closes it";
}

TEST(ProcessingView, WhatTheScreenShowsForAState) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const AppLocalizations& m = AppLocalizations::of();
    const Project image = project(QStringLiteral("i"));
    const Project live =
        project(QStringLiteral("l"), ProjectSource::mountedDrive, QStringLiteral("/media/usb"));

    auto initial = ProcessingView::describe(std::nullopt, image, m);
    EXPECT_EQ(initial.title, QStringLiteral("Scanning for Clips"));
    EXPECT_EQ(initial.status, QStringLiteral("Initializing..."));
    EXPECT_EQ(initial.percent, 0);
    EXPECT_EQ(initial.scanningText, std::optional<QString>(QStringLiteral("Initializing...")));
    ASSERT_EQ(initial.stats.size(), 1);
    EXPECT_EQ(initial.stats[0].value, QStringLiteral("0"));
    EXPECT_EQ(initial.stats[0].label, QStringLiteral("Candidates Found"));

    ProcessingState bytes;
    bytes.bytesScanned = 1;
    bytes.totalBytes = 4;
    bytes.message = QStringLiteral("Scanning for MP4 file signatures... [02:15 elapsed]");
    auto quarter = ProcessingView::describe(bytes, image, m);
    EXPECT_EQ(quarter.status, QStringLiteral("1 B of 4 B"));
    EXPECT_EQ(quarter.percent, 25);
    EXPECT_EQ(quarter.stats[0].value, QStringLiteral("25%"));
    EXPECT_EQ(quarter.stats[0].label, QStringLiteral("Search Position"));
    EXPECT_EQ(quarter.scanningText, std::optional<QString>(QStringLiteral("Scanning... [02:15 elapsed]")));
    EXPECT_TRUE(quarter.showDriveWait);
    // In every language the box says the time passed in its own words rather than repeat the status.
    for (const char* locale : {"de", "fr", "zh"}) {
        AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
        const AppLocalizations& l = AppLocalizations::of();
        ProcessingState carving = bytes;
        carving.message = l.homeMessageWithElapsed(l.homeScanningSignatures(), QStringLiteral("02:15"));
        EXPECT_EQ(ProcessingView::describe(carving, image, l).scanningText,
                  std::optional<QString>(l.processingScanningWithElapsed(QStringLiteral("02:15"))))
            << locale;
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    // The phase's bar carries the read of the source on its own range: beside the phase's percentage the
    // line says what runs, and the bytes stay in the statistics.
    bytes.phaseProgress = 0.2;
    EXPECT_EQ(ProcessingView::describe(bytes, image, m).status, bytes.message);
    EXPECT_EQ(ProcessingView::describe(bytes, image, m).percent, 20);
    EXPECT_EQ(ProcessingView::describe(bytes, image, m).stats[0].value, QStringLiteral("25%"));
    bytes.bytesScanned = 4;
    bytes.message = QStringLiteral("Checking for deleted video files...: 1 / 2");
    EXPECT_EQ(ProcessingView::describe(bytes, image, m).status, bytes.message) << "the source is read";

    ProcessingState nearlyDone;
    nearlyDone.phaseProgress = 0.999;
    EXPECT_EQ(ProcessingView::describe(nearlyDone, image, m).percent, 99);
    nearlyDone = ProcessingState{};
    nearlyDone.phase = ProcessingPhase::generatingThumbnails;
    nearlyDone.progress = 0.999;
    nearlyDone.totalClips = 7;
    const auto processing = ProcessingView::describe(nearlyDone, image, m);
    EXPECT_EQ(processing.percent, 99);
    EXPECT_EQ(processing.title, QStringLiteral("Processing Clips"));
    EXPECT_EQ(processing.subtitle, m.processingProcessingSubtitle(7));
    EXPECT_FALSE(processing.scanningText.has_value());

    ProcessingState encrypted;
    encrypted.encryptedFound = 3;
    encrypted.clipsFound = 2;
    encrypted.progressIndeterminate = true;
    encrypted.phaseNumber = 2;
    encrypted.phaseTotal = 4;
    encrypted.phaseTitle = QStringLiteral("Preparing clips and keys");
    const auto locked = ProcessingView::describe(encrypted, image, m);
    EXPECT_TRUE(locked.indeterminate);
    EXPECT_EQ(locked.phaseLabel, std::optional<QString>(QStringLiteral("Phase 2 of 4")));
    EXPECT_EQ(locked.title, QStringLiteral("Preparing clips and keys"));
    EXPECT_EQ(locked.stats[1].value, QStringLiteral("3 / 0"));

    ProcessingState decrypting;
    decrypting.phase = ProcessingPhase::decryptingEncrypted;
    decrypting.totalBytes = 10;
    decrypting.recentActivity = {QStringLiteral("first"), QStringLiteral("second")};
    const auto liveView = ProcessingView::describe(decrypting, live, m);
    EXPECT_EQ(liveView.title, QStringLiteral("Decrypting Clips"));
    QStringList labels;
    for (const auto& stat : liveView.stats) labels << stat.label;
    EXPECT_FALSE(labels.contains(m.processingFilenamesRecovered()));
    EXPECT_FALSE(labels.contains(m.processingClipsAnalyzed()));
    EXPECT_FALSE(liveView.showDriveWait);
    EXPECT_EQ(liveView.activityNewestFirst, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));

    struct IconCase {
        const char* line;
        ActivityIcon icon;
    };
    for (const IconCase& c : std::vector<IconCase>{{"Success: 3 clips", ActivityIcon::success},
                                                   {"scan completed", ActivityIcon::success},
                                                   {"Generated 4 thumbnails", ActivityIcon::video},
                                                   {"recovered filename", ActivityIcon::folder},
                                                   {"SUCCESS", ActivityIcon::other}}) {
        EXPECT_EQ(ProcessingView::activityIcon(QString::fromLatin1(c.line)), c.icon) << c.line;
    }
}

TEST_F(ScreensTest, CancellingARun) {
    showWindow();
    const Project image = project(QStringLiteral("@scope-v1-image"));
    appState().openProject(image);
    appState().startProcessing(0, QStringLiteral("Scanning"));
    drainEvents();
    auto* screen = qobject_cast<ProcessingScreen*>(mainScreen());
    ASSERT_NE(screen, nullptr);

    QTest::mouseClick(screen->cancelButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(screen->confirmation(), nullptr);
    EXPECT_EQ(screen->confirmation()->titleLabel()->text(), QStringLiteral("Cancel Processing?"));
    EXPECT_NE(screen->confirmation()->findChild<QLabel*>()->text(), QString());
    appState().finishProcessing();
    appState().startProcessing(0, QStringLiteral("Scanning"));
    drainEvents();
    EXPECT_EQ(screen->confirmation(), nullptr) << "the run it was opened for is over, so it closed itself";

    // Shown while nothing processes, as when encrypted clips await their assessment: nothing to cancel.
    {
        appState().finishProcessing();
        ProcessingScreen idle(window.get());
        idle.show();
        drainEvents();
        EXPECT_FALSE(idle.cancelButton()->isEnabled());
        QTest::mouseClick(idle.cancelButton(), Qt::LeftButton);
        idle.cancelButton()->setFocus();
        QTest::keyClick(idle.cancelButton(), Qt::Key_Space);
        drainEvents();
        EXPECT_EQ(idle.confirmation(), nullptr) << "no confirmation for a run that is not there";
        EXPECT_FALSE(container().read(appStateProvider).isCancellationRequested);
        appState().startProcessing(0, QStringLiteral("Scanning"));
        drainEvents();
        EXPECT_TRUE(idle.cancelButton()->isEnabled()) << "a run started: it can be cancelled";
    }

    screen = qobject_cast<ProcessingScreen*>(mainScreen());
    QTest::mouseClick(screen->cancelButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(screen->confirmation(), nullptr);
    QTest::mouseClick(screen->confirmation()->findChild<QPushButton*>(QStringLiteral("confirmCancel")),
                      Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(*nativeCancels, QStringList{image.id});
    EXPECT_FALSE(container().read(appStateProvider).isProcessing);

    // A run blocked on a drive held by someone else is cancelled at once; a scoped raw run not in the core.
    nativeCancels->clear();
    const Project raw =
        project(QStringLiteral("@scope-v1-raw"), ProjectSource::rawDevice, QStringLiteral("/dev/sdb"));
    appState().openProject(raw);
    appState().startProcessing(0, QStringLiteral("Scanning"));
    driveWaits->insert(raw.id, DriveHolder::macOs);
    drainEvents();
    screen = qobject_cast<ProcessingScreen*>(mainScreen());
    ASSERT_NE(screen, nullptr);
    clock->advance(500ms);
    EXPECT_EQ(find<DriveReleaseWaitNotice>(QStringLiteral("driveReleaseWaitNotice"))->text(),
              QStringLiteral("Waiting for macOS to release the drive…"));
    QTest::mouseClick(screen->cancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(screen->confirmation(), nullptr) << "no confirmation while the drive is held";
    EXPECT_TRUE(nativeCancels->isEmpty());
    EXPECT_FALSE(container().read(appStateProvider).isProcessing);
}

// Cancel stays in sight, whole, at both window sizes in every language with the consent card above the
// page, and in the same place from one phase to the next.
TEST_F(ScreensTest, TheProcessingLayoutStaysPutAcrossPhasesAndUpdates) {
    for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
        for (const char* locale : {"en", "de", "fr", "zh"}) {
            AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
            showWindow(size);
            // No core here: the analytics choice reads as not made, as on a first start.
            ASSERT_TRUE(find<QWidget>(QStringLiteral("analyticsConsentCard"))->isVisible()) << locale;
            appState().openProject(project(QStringLiteral("@scope-v1-steady")));
            appState().startProcessing(0, QString());
            drainEvents();
            auto* screen = qobject_cast<ProcessingScreen*>(mainScreen());
            ASSERT_NE(screen, nullptr);
            auto cancelAt = [&] {
                drainEvents();
                QPushButton* cancel = screen->cancelButton();
                const QRect shown(cancel->mapTo(window.get(), QPoint(0, 0)), cancel->size());
                EXPECT_TRUE(cancel->isVisible()) << locale;
                EXPECT_TRUE(window->rect().contains(shown)) << locale << " " << size.height();
                EXPECT_EQ(cancel->visibleRegion().boundingRect(), cancel->rect()) << locale << " not cut";
                return shown.topLeft();
            };
            const QPoint start = cancelAt();

            ProcessingState finding;
            finding.phaseNumber = 1;
            finding.phaseTotal = 4;
            finding.phaseTitle = QStringLiteral("Finding clips");
            finding.message = QStringLiteral("Scanning for MP4 file signatures... [00:12 elapsed]");
            finding.bytesScanned = 1LL << 30;
            finding.totalBytes = 8LL << 30;
            finding.clipsFound = 5;
            finding.encryptedFound = 2;
            finding.recentActivity = {QStringLiteral("Opening disk image..."),
                                      QStringLiteral("Elapsed: 00:12"),
                                      QStringLiteral("Scanned: 1.00 GB / 8.00 GB @ 90.0 MB/s")};
            appState().updateProcessingState(finding);
            EXPECT_EQ(cancelAt(), start) << locale << " phase 1";
            // No empty band: the log follows the figures at the page's spacing and takes the height left.
            QWidget* log = screen->findChild<QWidget*>(QStringLiteral("processingActivity"))->parentWidget();
            const int statsBottom =
                screen->statsBox()->mapTo(screen, QPoint(0, screen->statsBox()->height())).y();
            EXPECT_LE(log->mapTo(screen, QPoint(0, 0)).y() - statsBottom, 24) << locale;
            if (size.height() >= 800) {
                auto* lines = screen->findChild<QWidget*>(QStringLiteral("processingActivity"));
                EXPECT_EQ(lines->visibleRegion().boundingRect(), lines->rect())
                    << locale << ": the log fits whole";
            }

            ProcessingState last;
            last.phase = ProcessingPhase::generatingThumbnails;
            last.phaseNumber = 4;
            last.phaseTotal = 4;
            last.phaseTitle = QStringLiteral("Previews and final checks");
            last.message = QStringLiteral("Making clip previews…");
            last.totalClips = 20;
            last.filenamesRecovered = 20;
            last.thumbnailsGenerated = 3;
            last.clipsAnalyzed = 3;
            last.progress = 0.15;
            appState().updateProcessingState(last);
            EXPECT_EQ(cancelAt(), start) << locale << " phase 4";
            const QList<QWidget*> blocks =
                screen->statsBox()->findChildren<QWidget*>(QStringLiteral("statBlock"));
            ASSERT_EQ(blocks.size(), 4);

            // A new figure changes the value in place: the same blocks stay shown, none is rebuilt.
            last.thumbnailsGenerated = 4;
            last.clipsAnalyzed = 4;
            last.progress = 0.2;
            appState().updateProcessingState(last);
            drainEvents();
            EXPECT_EQ(screen->statsBox()->findChildren<QWidget*>(QStringLiteral("statBlock")), blocks);
            QStringList values;
            for (QWidget* block : blocks) {
                EXPECT_TRUE(block->isVisible());
                values << block->findChild<QLabel*>(QStringLiteral("statValue"))->text();
            }
            EXPECT_EQ(values, (QStringList{"20", "20", "4", "4"}));
            EXPECT_EQ(cancelAt(), start) << locale << " update";
            appState().closeProject();
            window.reset();
            drainEvents();
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
}

TEST_F(ScreensTest, DriveReleaseNoticeFollowsTheHolder) {
    QWidget host;
    int reads = 0;
    std::optional<DriveHolder> holder;
    QList<DriveHolder> heard;
    RawDeviceWaitReader reader = [&](const QString&) -> std::optional<RawDeviceWait> {
        ++reads;
        if (!holder) return std::nullopt;
        return RawDeviceWait{*holder, QString(), 0, 0};
    };
    DriveReleaseWaitNotice notice(QStringLiteral("p"), reader, 500ms, QMargins(), &host,
                                  [&](const RawDeviceWait& w) { heard.append(w.holder); });
    EXPECT_TRUE(notice.text().isEmpty());
    holder = DriveHolder::otherApp;
    clock->advance(500ms);
    EXPECT_EQ(notice.text(), QStringLiteral("Waiting for macOS to release the drive…"))
        << "other apps read as macOS";
    holder = DriveHolder::windows;
    clock->advance(500ms);
    EXPECT_EQ(notice.text(), QStringLiteral("Waiting for Windows to release the drive…"));
    holder.reset();
    clock->advance(500ms);
    EXPECT_TRUE(notice.text().isEmpty());
    EXPECT_EQ(heard, (QList<DriveHolder>{DriveHolder::otherApp, DriveHolder::windows}));

    int idleReads = 0;
    bool idleHeard = false;
    DriveReleaseWaitNotice idle(
        std::nullopt,
        [&](const QString&) -> std::optional<RawDeviceWait> {
            ++idleReads;
            return RawDeviceWait{DriveHolder::macOs, QString(), 0, 0};
        },
        500ms, QMargins(), &host, [&](const RawDeviceWait&) { idleHeard = true; });
    clock->advance(2s);
    EXPECT_EQ(idleReads, 0) << "without a project the reader is never asked";
    EXPECT_FALSE(idleHeard);
    EXPECT_TRUE(idle.text().isEmpty());
    EXPECT_EQ(scanSourceNoticeText(AppLocalizations::of(), DriveHolder::nobody),
              AppLocalizations::of().processingDriveNotHeldNotice());
}

// On Linux the desktop mounted the drive: the notice says where, and never names macOS; elsewhere the
// notice keeps its own texts.
TEST_F(ScreensTest, DriveReleaseNoticeNamesTheMountPointOnLinux) {
    const AppLocalizations& m = AppLocalizations::of();
    const RawDeviceWait mounted{DriveHolder::otherApp, QStringLiteral("mounted at /media/ann/TESLA"), 0, 0};
    const QString onLinux = driveWaitText(m, mounted, HostPlatform::linuxOs);
    EXPECT_EQ(onLinux, m.driveWaitMounted(QStringLiteral("/media/ann/TESLA")));
    EXPECT_TRUE(onLinux.contains(QStringLiteral("/media/ann/TESLA")));
    EXPECT_FALSE(onLinux.contains(QStringLiteral("macOS")));
    EXPECT_EQ(driveWaitText(m, mounted, HostPlatform::macOs), m.driveWaitMacOs());
    EXPECT_EQ(driveWaitText(m, RawDeviceWait{DriveHolder::windows, QStringLiteral("mounted at E:"), 0, 0},
                            HostPlatform::windows),
              m.driveWaitWindows());
    EXPECT_EQ(driveWaitText(m, RawDeviceWait{DriveHolder::otherApp, QString(), 0, 0}, HostPlatform::linuxOs),
              m.driveWaitMacOs());

    QWidget host;
    DriveReleaseWaitNotice notice(
        QStringLiteral("p"), [&](const QString&) { return std::optional<RawDeviceWait>(mounted); }, 500ms,
        QMargins(), &host);
    EXPECT_EQ(notice.text(), driveWaitText(m, mounted));
}

TEST_F(ScreensTest, DeletedValidationBannerShowsThePolledProgress) {
    QWidget host;
    std::optional<DeletedValidationProgress> progress;
    DeletedValidationBanner banner(
        QStringLiteral("p"), [] {}, [&](const QString&) { return progress; }, 500ms, 16, &host);
    EXPECT_TRUE(banner.isHidden()) << "no validation takes no space";
    struct Case {
        DeletedValidationProgress progress;
        QString line;
        QString indexing;
        int maximum;
        int value;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, QStringLiteral("Reading disk allocation…"), QString(), 0, 0},
        {{5, 20, 0, 0}, QStringLiteral("Candidates checked: 5 of 20"), QString(), 1000, 250},
        {{5, 20, 1, 3},
         QStringLiteral("Candidates checked: 5 of 20"),
         QStringLiteral("Searching free space for video fragments: 33%"),
         1000,
         333},
    };
    for (const auto& c : cases) {
        progress = c.progress;
        clock->advance(500ms);
        EXPECT_FALSE(banner.isHidden());
        EXPECT_EQ(banner.lineLabel()->text(), c.line);
        EXPECT_EQ(banner.indexingLabel()->isHidden(), c.indexing.isEmpty());
        if (!c.indexing.isEmpty()) {
            EXPECT_EQ(banner.indexingLabel()->text(), c.indexing);
        }
        EXPECT_EQ(banner.bar()->maximum(), c.maximum);
        if (c.maximum) {
            EXPECT_EQ(banner.bar()->value(), c.value);
        }
    }
    const int rebuilds = banner.rebuildCount();
    clock->advance(2s);
    EXPECT_EQ(banner.rebuildCount(), rebuilds) << "identical polls do not rebuild";
}

TEST_F(ScreensTest, NewProjectDialogValidatesItsInputs) {
    showWindow();
    QTest::mouseClick(window->homeScreen()->sidebar()->newProjectTile(), Qt::LeftButton);
    drainEvents();
    auto* dialog = window->findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->fileLabel()->text(), QStringLiteral("No file selected"));
    EXPECT_FALSE(dialog->createButton()->isEnabled());

    auto pick = [&](const QString& path) {
        QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
        drainEvents();
        QFileDialog* files = dialog->fileDialog();
        EXPECT_NE(files, nullptr);
        if (!files) return;
        EXPECT_EQ(files->windowTitle(), QStringLiteral("Select Disk Image File"));
        if (path.isEmpty()) {
            static_cast<QDialog*>(files)->reject();
        } else {
            // Typed as a person would: the folder, then the file's name and Enter.
            files->setDirectory(QFileInfo(path).absolutePath());
            auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QFileInfo(path).fileName());
            QTest::keyClick(name, Qt::Key_Return);
        }
        drainEvents();
    };
    pick(QString());
    EXPECT_FALSE(dialog->imagePath().has_value()) << "a cancelled pick changes nothing";
    EXPECT_TRUE(dialog->nameField()->text().isEmpty());

    const QString first = writeFile(dir, QStringLiteral("sentry.2024-05.img"));
    pick(first);
    EXPECT_EQ(dialog->imagePath(), std::optional<QString>(first));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("sentry.2024-05"))
        << "the name without its extension";
    EXPECT_EQ(dialog->fileLabel()->accessibleName(), QStringLiteral("sentry.2024-05.img"));
    EXPECT_TRUE(dialog->createButton()->isEnabled());
    const QString second = writeFile(dir, QStringLiteral("other.dd"));
    pick(second);
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("sentry.2024-05")) << "a filled name stays";

    dialog->nameField()->clear();
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    QTest::keyClick(dialog->nameField(), Qt::Key_Space);
    EXPECT_TRUE(dialog->createButton()->isEnabled()) << "a blank counts as a name";

    RecoveryGoalChooser* goals = dialog->goalChooser();
    EXPECT_TRUE(goals->chip(QStringLiteral("deleted_files"))->isChecked());
    QTest::mouseClick(goals->chip(QStringLiteral("everything")), Qt::LeftButton);
    EXPECT_EQ(dialog->scanIntent(), QStringLiteral("everything"));
    QTest::mouseClick(goals->chip(QStringLiteral("everything")), Qt::LeftButton);
    EXPECT_TRUE(goals->chip(QStringLiteral("everything"))->isChecked()) << "the chosen goal stays chosen";
    EXPECT_FALSE(goals->chip(QStringLiteral("deleted_files"))->isChecked());
    // A screen reader's Toggle and a key choose the goal the dialog creates the project with.
    QAccessibleInterface* damaged =
        QAccessible::queryAccessibleInterface(goals->chip("damaged_visible_files"));
    ASSERT_NE(damaged, nullptr);
    ASSERT_NE(damaged->actionInterface(), nullptr);
    damaged->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    drainEvents();
    EXPECT_EQ(dialog->scanIntent(), QStringLiteral("damaged_visible_files"));
    EXPECT_TRUE(goals->chip(QStringLiteral("damaged_visible_files"))->isChecked());
    EXPECT_FALSE(goals->chip(QStringLiteral("everything"))->isChecked());
    goals->chip(QStringLiteral("everything"))->setFocus();
    QTest::keyClick(goals->chip(QStringLiteral("everything")), Qt::Key_Space);
    EXPECT_EQ(dialog->scanIntent(), QStringLiteral("everything"));
    EXPECT_TRUE(goals->chip(QStringLiteral("everything"))->isChecked());

    QFile::remove(second);
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    for (int i = 0; i < 50 && dialog->isCreating(); ++i) drainEvents();
    EXPECT_FALSE(dialog->isCreating());
    EXPECT_TRUE(dialog->errorLabel()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Disk image file not found: ") + second);
    EXPECT_TRUE(dialog->createButton()->isEnabled()) << "Create is offered again";
    EXPECT_FALSE(container().read(appStateProvider).selectedProject.has_value());

    QPointer<NewProjectDialog> guard(dialog);
    QTest::keyClick(dialog->nameField(), Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(guard.isNull()) << "Escape closes the dialog";
}

// Reopening a project whose results are final marks its assessment settled for this run, so the home
// screen does not run the encrypted assessment, and fetch keys, on every open; an open cut short does not.
TEST(ProjectOpening, FinalResultsMarkTheAssessmentSettled) {
    QStandardPaths::setTestModeEnabled(true);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    for (const auto& [id, phase, outcome, settledAfter] :
         {std::tuple{QStringLiteral("@scope-v1-final"), QStringLiteral("completed"),
                     OpenResultAssessment::completed, true},
          std::tuple{QStringLiteral("@scope-v1-open"), QStringLiteral("discovery_pending"),
                     OpenResultAssessment::completed, false},
          std::tuple{QStringLiteral("legacy_1"), QStringLiteral("discovery_pending"),
                     OpenResultAssessment::completed, true},
          std::tuple{QStringLiteral("legacy_2"), QStringLiteral("discovery_pending"),
                     OpenResultAssessment::cancelled, false}}) {
        QTemporaryDir registry;
        ProjectOpenBackend backend;
        backend.reconcileLayouts = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
        backend.loadClips = [](QString, LoadClipsOptions) -> QCoro::Task<QList<RecoveredClip>> {
            co_return {};
        };
        backend.loadScopedClips = [](QString, QString) -> QCoro::Task<QList<RecoveredClip>> { co_return {}; };
        backend.loadRawHistory = [](QString) -> QCoro::Task<QList<RecoveredClip>> { co_return {}; };
        backend.finishScoped = [](QString, QString) -> QCoro::Task<QList<RecoveredClip>> { co_return {}; };
        backend.phaseStatus = [status = phase](QString) -> QCoro::Task<std::optional<QString>> {
            co_return status;
        };
        backend.assess = [assessed = outcome](QString, qint64,
                                              std::function<bool()>) -> QCoro::Task<OpenResultAssessment> {
            co_return assessed;
        };
        const QString folder = registry.path();
        state::ProviderScope scope(std::vector<state::Override>{
            projectOpenBackendProvider.overrideWithValue(backend),
            projectsProvider.overrideWith([folder] { return std::make_shared<ProjectsNotifier>(folder); }),
            visitCancellationProvider.overrideWithValue(
                VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
        const Project opened = project(id);
        runToEnd(ProjectOpenRoutine::openProject(opened, OpenOrigin::projectList));
        drainEvents();
        EXPECT_EQ(state::notifierOf(scope.container(), assessmentSettledProvider).state().contains(opened.id),
                  settledAfter)
            << id.toStdString() << " " << phase.toStdString();
        // The classifier's statistics query of the open ends with the core's answer, before its scope goes.
        settleDetachedWork();
    }
}

TEST(ProjectRowTexts, StatusAndWithheldCounts) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    struct Case {
        const char* id;
        const char* status;
        const char* text;
        bool counts;
    };
    for (const Case& c : std::vector<Case>{
             {"plain_1", "unknown", "Assessment pending", false},
             {"plain_1", "pending", "Assessment pending", true},
             {"plain_1", "checked", "Verified results", true},
             {"plain_1", "historical", "Last verified snapshot", true},
             {"plain_1", "error", "Could not refresh results; last known snapshot", true},
             {"@scope-v1-a", "error", "Could not refresh results; last known snapshot", false},
             {"@scope-v1-a", "checked", "Verified results", true},
         }) {
        Project p = Project::create(QString::fromLatin1(c.id), QStringLiteral("n"), QStringLiteral("/x.img"));
        p.resultSnapshotStatus = QString::fromLatin1(c.status);
        EXPECT_EQ(ProjectRow::resultStatusText(p), QString::fromUtf8(c.text)) << c.id << " " << c.status;
        EXPECT_EQ(ProjectRow::showsCounts(p), c.counts) << c.id << " " << c.status;
    }
}

#ifdef SCREENS_WITH_REGISTRY
TEST_F(ScreensTest, TheProjectListShowsTheRegistryAndOpensAndDeletesFromItsRows) {
    const QString kept = writeFile(dir, QStringLiteral("kept.img"));
    const QString gone = writeFile(dir, QStringLiteral("gone.img"));
    runToEnd(projects().createProject(kept, QStringLiteral("Kept drive")));
    runToEnd(projects().createProject(gone, QStringLiteral("Gone drive")));
    QFile::remove(gone);
    showWindow();
    auto* list = qobject_cast<ProjectListScreen*>(mainScreen());
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 50 && container().read(projectsProvider).isLoading; ++i) drainEvents();
    QTest::qWait(200);
    QList<ProjectRow*> rows = list->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->project().name, QStringLiteral("Gone drive")) << "newest first";
    QAccessibleInterface* rowAccess = QAccessible::queryAccessibleInterface(rows[0]);
    ASSERT_NE(rowAccess, nullptr);
    EXPECT_EQ(rowAccess->role(), QAccessible::ListItem);
    EXPECT_EQ(rowAccess->text(QAccessible::Name), QStringLiteral("Gone drive"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(rows[0]->parentWidget())->role(), QAccessible::List);
    const Project& shown = rows[0]->project();
    if (ProjectRow::showsCounts(shown)) {
        EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("project-clip-count"))->text(),
                  QString::number(shown.clipCount) + QStringLiteral(" clips"));
        EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("project-total-size"))->text(),
                  shown.formattedTotalSize());
    }
    EXPECT_NE(rows[0]->findChild<QFrame*>(QStringLiteral("project-missing-source")), nullptr);
    EXPECT_EQ(rows[1]->findChild<QFrame*>(QStringLiteral("project-missing-source")), nullptr);
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("project-recovery-goal")), nullptr)
        << "only scoped projects name a goal";

    EXPECT_FALSE(rows[1]->openButton()->isVisible()) << "no buttons without the pointer";
    QTest::mouseMove(window.get(), QPoint(5, 5));
    drainEvents();
    QTest::mouseMove(rows[1], rows[1]->rect().center());
    drainEvents();
    EXPECT_TRUE(rows[1]->isHovered());
    EXPECT_TRUE(rows[1]->openButton()->isVisible());

    QTest::mouseClick(rows[0]->deleteButton(), Qt::LeftButton);
    drainEvents();
    auto* confirm = window->findChild<OverlayDialog*>(QStringLiteral("deleteProjectDialog"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->titleLabel()->text(), QStringLiteral("Delete Project?"));
    QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("confirmDelete")), Qt::LeftButton);
    for (int i = 0; i < 20 && list->rows().size() != 1; ++i) drainEvents();
    ASSERT_EQ(list->rows().size(), 1);
    QStringList names;
    for (const auto& p : container().read(projectsProvider).projects) names << p.name + "/" + p.id;
    EXPECT_EQ(container().read(projectsProvider).projects.size(), 1) << names.join(",").toStdString();

    ProjectRow* row = list->rows().first();
    QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(10, 10));
    drainEvents();
    const AppState state = container().read(appStateProvider);
    ASSERT_TRUE(state.selectedProject.has_value()) << "a double click opens the project";
    EXPECT_EQ(state.selectedProject->name, QStringLiteral("Kept drive"));
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return !container().read(appStateProvider).isLoadingProject; }, 20000));
}
#endif

#ifdef SCREENS_WITH_REGISTRY
TEST_F(ScreensTest, TheSidebarShowsRecentProjectsOrTheOpenProject) {
    for (int i = 1; i <= 4; ++i)
        runToEnd(projects().createProject(writeFile(dir, QStringLiteral("d%1.img").arg(i)),
                                          QStringLiteral("Drive %1").arg(i)));
    showWindow();
    drainEvents();
    Sidebar* sidebar = window->homeScreen()->sidebar();
    ASSERT_EQ(sidebar->recentProjects()->tiles().size(), 3) << "the first three of the registry";
    EXPECT_EQ(sidebar->recentProjects()->tiles()[0]->accessibleName(), QStringLiteral("Drive 4"));
    EXPECT_FALSE(sidebar->currentProject()->isVisible());

    Project scoped = Project::create(QStringLiteral("@scope-v1-x"), QStringLiteral("Scoped"),
                                     QStringLiteral("/images/x.img"), ProjectSource::image,
                                     QStringLiteral("damaged_visible_files"));
    appState().openProject(scoped);
    appState().setRecoveredClips(
        {clip("a", 1024), clip("b", 2048), clip("c", 4096, QStringLiteral("pending"))});
    appState().toggleClipSelection(QStringLiteral("a"));
    drainEvents();
    EXPECT_FALSE(sidebar->recentProjects()->isVisible());
    ASSERT_TRUE(sidebar->currentProject()->isVisible());
    EXPECT_EQ(sidebar->currentProject()->findChild<QLabel*>(QStringLiteral("current-recovery-goal"))->text(),
              QStringLiteral("Damaged files"));
    EXPECT_EQ(sidebar->currentProject()
                  ->findChild<QLabel*>(QStringLiteral("current-project-file"))
                  ->accessibleName(),
              QStringLiteral("x.img"));
    EXPECT_EQ(sidebar->currentProject()->statValue(QStringLiteral("Clips Found")), QStringLiteral("2"));
    EXPECT_EQ(sidebar->currentProject()->statValue(QStringLiteral("Selected")), QStringLiteral("1"));
    EXPECT_EQ(sidebar->currentProject()->statValue(QStringLiteral("Total Size")), QStringLiteral("3.0 KB"));

    QTest::mouseClick(sidebar->currentProject()->closeButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_FALSE(container().read(appStateProvider).selectedProject.has_value());
    EXPECT_TRUE(sidebar->recentProjects()->isVisible());
}
#endif

// The wordmark is a picture, not a text, drawn from the asset of the theme in use.
TEST(BrandWordmarkPicture, DrawnForEachTheme) {
    initViewAssets();
    QMap<Brightness, QImage> drawn;
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        AppTheme::setCurrent(AppTheme::forBrightness(brightness));
        EXPECT_TRUE(QFile::exists(BrandWordmark::assetPath())) << BrandWordmark::assetPath().toStdString();
        EXPECT_TRUE(
            BrandWordmark::assetPath().endsWith(brightness == Brightness::dark ? "_dark.svg" : "_light.svg"));
        BrandWordmark mark;
        mark.resize(240, BrandWordmark::kHeight);
        EXPECT_EQ(mark.accessibleName(), QStringLiteral("Velmora"));
        EXPECT_EQ(mark.findChildren<QLabel*>().size(), 0) << "no text label";
        QImage image(mark.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        mark.render(&image);
        int accent = 0, letters = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 200) continue;
                if (qAbs(c.red() - 0x00) < 20 && qAbs(c.green() - 0xAC) < 20 && qAbs(c.blue() - 0xC1) < 20)
                    ++accent;
                else if (brightness == Brightness::dark ? c.lightness() > 180 : c.lightness() < 80)
                    ++letters;
            }
        }
        EXPECT_GT(accent, 100) << "the mark in the product colour";
        EXPECT_GT(letters, 200) << "letters that read on the theme's background";
        drawn[brightness] = image;
    }
    EXPECT_NE(drawn[Brightness::light], drawn[Brightness::dark]);
    AppTheme::setCurrent(AppTheme::light());
}

// The sidebar's actions are shown whole in every language and window size: a label too long for one
// line wraps within its tile.
TEST_F(ScreensTest, TheSidebarsActionsAreNeverCut) {
    const QString shots = QString::fromUtf8(qgetenv("VELMORA_SCREENSHOT_DIR"));
    std::vector<Brightness> themes{Brightness::light};
    if (!shots.isEmpty()) themes.push_back(Brightness::dark);
    for (const char* locale : {"en", "de", "fr"}) {
        for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
            for (const Brightness brightness : themes) {
                SCOPED_TRACE(std::string(locale) + " " + std::to_string(size.width()));
                AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
                const AppTheme theme = AppTheme::forBrightness(brightness);
                AppTheme::setCurrent(theme);
                qApp->setStyleSheet(theme.styleSheet());
                showWindow(size);
                window->setPalette(theme.palette());
                Sidebar* sidebar = window->homeScreen()->sidebar();
                for (ActionTile* tile :
                     {sidebar->newProjectTile(), sidebar->importUsbTile(), sidebar->scanUsbTile()}) {
                    auto* text = tile->findChild<QLabel*>(QStringLiteral("actionTileText"));
                    ASSERT_NE(text, nullptr);
                    EXPECT_EQ(text->text(), tile->label());
                    const QRect needed = text->fontMetrics().boundingRect(
                        QRect(0, 0, text->width(), 10000), Qt::TextWordWrap | Qt::AlignLeft, text->text());
                    EXPECT_LE(needed.width(), text->width()) << tile->label().toStdString();
                    EXPECT_LE(needed.height(), text->height()) << tile->label().toStdString();
                    EXPECT_TRUE(tile->rect().contains(text->geometry())) << tile->label().toStdString();
                    EXPECT_EQ(tile->accessibleName(), tile->label());
                }
                if (!shots.isEmpty())
                    window->grab().save(shots + QStringLiteral("/sidebar_%1_%2_%3.png")
                                                    .arg(QString::fromLatin1(locale),
                                                         brightness == Brightness::dark ? "dark" : "light")
                                                    .arg(size.width()));
                window.reset();
                drainEvents();
            }
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    AppTheme::setCurrent(AppTheme::forBrightness(Brightness::light));
    qApp->setStyleSheet(AppTheme::current().styleSheet());
}

TEST(SidebarTotalSize, Units) {
    struct Case {
        qint64 bytes;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, "0 B"},
                                           {1023, "1023 B"},
                                           {1024, "1.0 KB"},
                                           {1048575, "1024 KB"},
                                           {1048576, "1.0 MB"},
                                           {1073741823, "1024 MB"},
                                           {1073741824, "1.0 GB"},
                                           {2199023255552, "2.0 TB"}}) {
        EXPECT_EQ(CurrentProjectSection::_formatTotalSize({clip("a", c.bytes)}), QString::fromLatin1(c.text))
            << c.bytes;
    }
}

TEST(EmptyProjectFaces, FollowTheSourceAndTheRegistry) {
    Project scoped =
        Project::create(QStringLiteral("@scope-v1-a"), QStringLiteral("A"), QStringLiteral("/a.img"));
    Project checked = scoped;
    checked.resultSnapshotStatus = QStringLiteral("checked");
    Project plain = Project::create(QStringLiteral("plain_1"), QStringLiteral("P"), QStringLiteral("/p.img"));
    Project plainChecked = plain;
    plainChecked.resultSnapshotStatus = QStringLiteral("checked");
    Project mounted = project(QStringLiteral("m"), ProjectSource::mountedDrive, QStringLiteral("/media/usb"));
    using Face = ProjectEmptyStateView::Face;
    EXPECT_EQ(ProjectEmptyStateView::faceFor(scoped, {checked}), Face::noResults);
    EXPECT_EQ(ProjectEmptyStateView::faceFor(scoped, {scoped}), Face::readyToScan);
    EXPECT_EQ(ProjectEmptyStateView::faceFor(plain, {plainChecked}), Face::readyToScan);
    EXPECT_EQ(ProjectEmptyStateView::faceFor(mounted, {}), Face::nothingEncrypted);
    EXPECT_EQ(ProjectEmptyStateView::faceFor(std::nullopt, {}), Face::readyToScan);
}

}  // namespace

namespace {

// Pictures of each state of the road, in both themes, English and German, at two window sizes.
TEST_F(ScreensTest, ScreenshotsOfTheRoad) {
    const QString out = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/screens");
    QDir().mkpath(out);
    writeFile(dir, QStringLiteral("sentry_2024-05-01.img"));
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const AppTheme theme = AppTheme::forBrightness(brightness);
            AppTheme::setCurrent(theme);
            qApp->setStyleSheet(theme.styleSheet());
            for (const QSize size : {QSize(1024, 700), QSize(1280, 800), QSize(1920, 1080)}) {
                const QString tag = QStringLiteral("%1_%2_%3x%4")
                                        .arg(locale, brightness == Brightness::dark ? "dark" : "light")
                                        .arg(size.width())
                                        .arg(size.height());
                appState().closeProject();
                showWindow(size);
                window->setPalette(theme.palette());
                // The shots are taken also when the list is still loading after 5 s.
                static_cast<void>(
                    QTest::qWaitFor([this] { return !container().read(projectsProvider).isLoading; }, 5000));
                QTest::qWait(50);
                auto shot = [&](const QString& state) {
                    drainEvents();
                    window->grab().save(out + QStringLiteral("/") + state + QStringLiteral("_") + tag +
                                        QStringLiteral(".png"));
                };
                shot(QStringLiteral("list"));

                QTest::mouseClick(window->homeScreen()->sidebar()->newProjectTile(), Qt::LeftButton);
                auto* dialog = window->findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
                dialog->_takeImageFile(dir.filePath(QStringLiteral("sentry_2024-05-01.img")));
                drainEvents();
                dialog->grab().save(out + QStringLiteral("/new_project_") + tag + QStringLiteral(".png"));
                dialog->reject();

                Project p = Project::create(QStringLiteral("@scope-v1-shot"),
                                            QStringLiteral("Sentry drive, May 2024"),
                                            dir.filePath(QStringLiteral("sentry_2024-05-01.img")),
                                            ProjectSource::image, QStringLiteral("deleted_files"));
                appState().openProject(p);
                appState().updateLoadingProgress(AppLocalizations::of().projectsLoadingThumbs(), 0.5);
                shot(QStringLiteral("loading"));

                appState().startProcessing(0, QString());
                ProcessingState s;
                s.phaseNumber = 1;
                s.phaseTotal = 4;
                s.phaseTitle = AppLocalizations::of().processingPipelineFinding();
                s.message = QStringLiteral("Scanning for MP4 file signatures... [01:42 elapsed]");
                s.bytesScanned = 12LL << 30;
                s.totalBytes = 64LL << 30;
                s.clipsFound = 214;
                s.encryptedFound = 12;
                s.recentActivity = {QStringLiteral("Opening disk image..."),
                                    QStringLiteral("Checking for deleted video files..."),
                                    QStringLiteral("Scanned: 12.0 GB / 64.0 GB @ 410 MB/s")};
                appState().updateProcessingState(s);
                shot(QStringLiteral("processing"));
                ProcessingState last;
                last.phase = ProcessingPhase::generatingThumbnails;
                last.phaseNumber = 4;
                last.phaseTotal = 4;
                last.phaseTitle = AppLocalizations::of().processingPipelineFinishing();
                last.message = AppLocalizations::of().scanStagePreviews();
                last.totalClips = 180;
                last.filenamesRecovered = 160;
                last.thumbnailsGenerated = 64;
                last.clipsAnalyzed = 64;
                last.progress = 0.35;
                last.encryptedFound = 12;
                last.recentActivity = {AppLocalizations::of().scanStagePreviews()};
                appState().updateProcessingState(last);
                shot(QStringLiteral("processing_previews"));

                appState().setRecoveredClips({});
                appState().finishProcessing();
                shot(QStringLiteral("empty"));
                appState().setError(QStringLiteral("Scan failed: the disk image could not be read."));
                shot(QStringLiteral("error"));
                for (auto* overlay : OverlayDialog::openOverlays(window.get())) overlay->done(0);

                appState().setRecoveredClips({clip("a", 80 << 20), clip("b", 75 << 20)});
                shot(QStringLiteral("clips"));
                appState().closeProject();
                window.reset();
                drainEvents();
            }
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    AppTheme::setCurrent(AppTheme::light());
    EXPECT_TRUE(QFile::exists(out + QStringLiteral("/processing_de_dark_1280x800.png")));
}

}  // namespace
