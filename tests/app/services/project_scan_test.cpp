#include "workflows/scans/project_scan.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "async/fire_and_forget.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "services/diagnostics/diagnostic_log.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/tesla/scoped_assessment_pending.h"
#include "task_runner.h"

using namespace std::chrono_literals;
using core_bridge::DriveHolder;
using core_bridge::RawDeviceHold;
using testing_support::runToEnd;

namespace {

RecoveredClip clip(const QString& id, bool encrypted = false) {
    RecoveredClip c;
    c.id = id;
    c.size = 4096;
    c.encrypted = encrypted;
    c.resultDisposition = QStringLiteral("recoverable");
    return c;
}

class RecordingSink : public TelemetrySink {
  public:
    QStringList events;
    QCoro::Task<void> scanCompleted(QString kind, QString, QString, QString, QString label) override {
        events << QStringLiteral("completed:") + kind + QLatin1Char(':') + label;
        co_return;
    }
    QCoro::Task<void> scanFailed(QString reason) override {
        events << QStringLiteral("failed:") + reason;
        co_return;
    }
    QCoro::Task<void> recoveryBatch(qint64, qint64) override { co_return; }
    QCoro::Task<void> clipExported(qint64, qint64) override { co_return; }
    QCoro::Task<void> decryptFetch(qint64, qint64, QString) override { co_return; }
    QCoro::Task<void> decryptBatch(qint64, bool, qint64, qint64) override { co_return; }
    QCoro::Task<bool> setEnabled(bool) override { co_return true; }
    QCoro::Task<bool> isEnabled() override { co_return true; }
    QCoro::Task<bool> isChoiceMade() override { co_return true; }
    QCoro::Task<void> setChoiceMade() override { co_return; }
};

// A core whose calls take virtual time and whose answers each test chooses.
struct ScriptedCore {
    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    RawDeviceHold hold = RawDeviceHold::notRawDevice;
    DriveHolder holder = DriveHolder::nobody;
    // The hold start answers only once the run asks the core to give it up.
    bool holdWaitsForCancel = false;
    bool holdCancelAsked = false;
    std::chrono::milliseconds scanTime = 2000ms;
    std::chrono::milliseconds countTime = 50ms;
    QList<RecoveredClip> found{clip("a"), clip("b")};
    QList<RecoveredClip> saved{clip("saved")};
    std::optional<QString> scanError;
    int holdEnds = 0;
    int scans = 0;
    int countQueries = 0;
    int countsInFlight = 0;
    int mostCountsInFlight = 0;
    int progressReads = 0;
    QList<int> countTicks;
    QStringList thumbnailsAskedFor;

    ProjectScanBackend backend() {
        ProjectScanBackend b;
        b.beginHold = [this](QString, QString) -> QCoro::Task<ProjectScanHold> {
            while (holdWaitsForCancel && !holdCancelAsked) co_await clock->sleep(100ms);
            ProjectScanHold h;
            h.hold = holdWaitsForCancel ? RawDeviceHold::cancelled : hold;
            h.holder = holder;
            h.end = [this]() -> QCoro::Task<void> {
                ++holdEnds;
                co_return;
            };
            co_return h;
        };
        b.cancelHoldStart = [this](const QString&) { holdCancelAsked = true; };
        b.scan = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            ++scans;
            co_await clock->sleep(scanTime);
            if (scanError) throw StateError(*scanError);
            // A copy: GCC 12 moves a member named in co_return.
            QList<RecoveredClip> answer = found;
            co_return answer;
        };
        b.clipCounts = [this](QString) -> QCoro::Task<core_bridge::ClipCounts> {
            ++countQueries;
            countTicks << progressReads + 1;
            mostCountsInFlight = std::max(mostCountsInFlight, ++countsInFlight);
            co_await clock->sleep(countTime);
            --countsInFlight;
            co_return core_bridge::ClipCounts{7, 2};
        };
        b.progress = [this](const QString&) -> std::optional<core_bridge::ScanProgressStatus> {
            ++progressReads;
            return std::nullopt;
        };
        b.deletedValidation = [](const QString&) -> std::optional<core_bridge::DeletedValidationProgress> {
            return std::nullopt;
        };
        b.classificationStats = [](QString) -> QCoro::Task<core_bridge::MlClassificationStats> {
            co_return core_bridge::MlClassificationStats{1, 1, 0, 0};
        };
        b.finalize = [this](QString, std::function<void(qint64, qint64, qint64)> onProgress,
                            std::function<bool()>) -> QCoro::Task<void> {
            onProgress(3, 1, 2);
            co_await clock->sleep(100ms);
            onProgress(4, 2, 2);
        };
        b.loadClips = [this](QString) -> QCoro::Task<QList<RecoveredClip>> {
            QList<RecoveredClip> answer = found;
            co_return answer;
        };
        b.loadClipsWithThumbnails = [this](QString) -> QCoro::Task<QList<RecoveredClip>> {
            QList<RecoveredClip> answer = scans > 0 && !scanError ? found : saved;
            co_return answer;
        };
        b.thumbnails = [this](QList<RecoveredClip> clips, QString, std::function<bool()>, QString,
                              ThumbnailCallbacks callbacks) -> QCoro::Task<void> {
            for (const auto& c : clips) {
                thumbnailsAskedFor << c.id;
                co_await clock->sleep(10ms);
                callbacks.onClipDone(c.id, QByteArray("jpeg"));
            }
            callbacks.onProgress(clips.size(), clips.size());
        };
        b.filesystemLabel = [](QString) -> QCoro::Task<QString> { co_return QStringLiteral("fat32"); };
        b.failureReason = [](QString) -> QCoro::Task<QString> { co_return QStringLiteral("io"); };
        return b;
    }
};

class ProjectScanTest : public ::testing::Test {
  protected:
    ProjectScanTest()
        : container(
              {visitCancellationProvider.overrideWithValue(VisitCancellation{
                   [] {}, [](const QString&) {}, [this](const QString&) { core.holdCancelAsked = true; }}),
               projectsProvider.overrideWith([this] {
                   return std::make_shared<ProjectsNotifier>(dir.filePath(QStringLiteral("registry")));
               })}) {}

    void SetUp() override {
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        DiagnosticLog::sink = [](QString, QString) -> QCoro::Task<void> { co_return; };
        QDir().mkpath(dir.filePath(QStringLiteral("registry")));
        image = dir.filePath(QStringLiteral("drive.img"));
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(3 << 20, 0));
        f.close();
        legacy = Project::create(QStringLiteral("legacy_drive_1730000000000"), QStringLiteral("drive"), image,
                                 ProjectSource::image);
        QFile registry(dir.filePath(QStringLiteral("registry/projects.json")));
        registry.open(QIODevice::WriteOnly);
        registry.write(QStringLiteral(R"([{"id": "legacy_drive_1730000000000", "name": "drive",
            "imagePath": "%1", "source": "image", "createdAt": "2024-10-27T04:33:20.000",
            "lastOpenedAt": "2024-10-27T04:33:20.000", "clipCount": 0, "deletedCount": 0,
            "totalSize": 0, "resultSnapshotStatus": "unknown"}])")
                           .arg(image)
                           .toUtf8());
        registry.close();
        runToEnd(projects().loadProjects());
        subscription = container.listen(appStateProvider, [this](const AppState*, const AppState& s) {
            if (s.processingState) states << *s.processingState;
            if (s.isProcessing && s.scanSourceInUse) inUseWhileProcessing = s.scanSourceHolder;
        });
        appState().openProject(legacy);
        appState().setRecoveredClips({});
    }
    void TearDown() override {
        // A clip count asked for near the scan's end still sleeps on the virtual clock: it ends here,
        // while the scripted core it reports to is still there.
        testing_support::settleDetachedWork(core.clock.get());
        DiagnosticLog::sink = &DiagnosticLog::_toCore;
    }

    AppStateNotifier& appState() { return state::notifierOf(container, appStateProvider); }
    ProjectsNotifier& projects() { return state::notifierOf(container, projectsProvider); }
    AppState now() { return container.read(appStateProvider); }

    QCoro::Task<void> scan(EncryptedAssessmentRun assessment = {}) {
        ProjectScanOptions options;
        options.backend = core.backend();
        options.clock = core.clock;
        return ProjectScan::runScan(sink, appState(), std::move(assessment), nullptr, AppLocalizations::of(),
                                    legacy, projects(), options);
    }
    QStringList clipIds() {
        QStringList ids;
        for (const auto& c : now().recoveredClips) ids << c.id;
        return ids;
    }

    QTemporaryDir dir;
    QString image;
    Project legacy;
    ScriptedCore core;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    state::ProviderContainer container;
    state::ProviderSubscription subscription;
    QList<ProcessingState> states;
    std::optional<DriveHolder> inUseWhileProcessing;
};

// The whole run on an image file: phases in order, clips with thumbnails, the registry's counts.
TEST_F(ProjectScanTest, ScansTheImageFinalisesAndPublishesTheClips) {
    runToEnd(scan(), core.clock.get());
    const AppState s = now();
    EXPECT_FALSE(s.isProcessing);
    EXPECT_FALSE(s.errorMessage) << s.errorMessage->toStdString();
    EXPECT_EQ(clipIds(), (QStringList{"a", "b"}));
    for (const auto& c : s.recoveredClips) EXPECT_EQ(c.thumbnailData, QByteArray("jpeg"));
    EXPECT_EQ(core.thumbnailsAskedFor, (QStringList{"a", "b"}));
    EXPECT_FALSE(s.scanSourceInUse);
    EXPECT_EQ(core.holdEnds, 1);
    EXPECT_EQ(projects().state().projects.first().clipCount, 2);

    const auto& m = AppLocalizations::of();
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first().message, m.homeOpeningDiskImage());
    bool finding = false, checking = false, previews = false, complete = false;
    for (const auto& p : states) {
        finding |= p.phaseTitle == m.processingPipelineFinding() && p.totalBytes == 3 << 20;
        checking |= p.phase == ProcessingPhase::decryptingEncrypted && p.phaseNumber == 3 &&
                    p.phaseTitle == m.processingPipelineChecking() && p.clipsAnalyzed == 2;
        previews |= p.phase == ProcessingPhase::generatingThumbnails && p.thumbnailsGenerated == 2 &&
                    p.recentActivity.contains(m.homeGeneratedThumbsActivity(2));
        complete |= p.message == m.homeScanCompleteMessage(2, 2);
    }
    EXPECT_TRUE(finding) << "the image's size stands in for the total until the core reports one";
    EXPECT_TRUE(checking);
    EXPECT_TRUE(previews);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(sink->events.contains(QStringLiteral("completed:image:fat32")))
        << sink->events.join(QLatin1Char(' ')).toStdString();
}

// The count query starts on every fifth step and never while one is still out.
TEST_F(ProjectScanTest, ClipCountQueryOnEveryFifthTickNeverTwiceAtOnce) {
    struct Case {
        std::chrono::milliseconds answerTime;
        QList<int> ticks;
    };
    // Steps every 100 ms from 0 to 2000; an answer after 600 ms is still out at the tenth and twentieth.
    for (const Case& c : {Case{50ms, {5, 10, 15, 20}}, Case{600ms, {5, 15}}}) {
        core = ScriptedCore{};
        core.countTime = c.answerTime;
        core.scanTime = 2050ms;
        appState().openProject(legacy);
        runToEnd(scan(), core.clock.get());
        EXPECT_EQ(core.countTicks, c.ticks) << c.answerTime.count();
        EXPECT_EQ(core.mostCountsInFlight, 1);
    }
    bool counted = false;
    for (const auto& p : states) counted |= p.clipsFound == 7 && p.encryptedFound == 2;
    EXPECT_TRUE(counted) << "the answers reach the processing screen";
}

TEST_F(ProjectScanTest, ARefusedHoldTellsWhoUsesTheDriveAndTheScanStillRuns) {
    core.hold = RawDeviceHold::refused;
    core.holder = DriveHolder::otherApp;
    runToEnd(scan(), core.clock.get());
    EXPECT_EQ(inUseWhileProcessing, DriveHolder::otherApp);
    EXPECT_EQ(core.scans, 1);
    EXPECT_EQ(clipIds(), (QStringList{"a", "b"}));
    EXPECT_EQ(core.holdEnds, 1);
}

// The user's cancel while the drive is being taken: the core is asked to stop waiting, nothing is
// scanned, no error, the saved clips return.
TEST_F(ProjectScanTest, CancelWhileTheHoldIsTakenEndsAsCancelled) {
    core.holdWaitsForCancel = true;
    auto run = scan();
    core.clock->advance(300ms);
    ASSERT_TRUE(now().isProcessing);
    appState().requestCancellation();
    appState().cancelProcessing();
    runToEnd(std::move(run), core.clock.get());
    EXPECT_TRUE(core.holdCancelAsked);
    EXPECT_EQ(core.scans, 0);
    EXPECT_FALSE(now().errorMessage);
    EXPECT_FALSE(now().isProcessing);
    EXPECT_FALSE(now().scanPipelineActive);
    EXPECT_EQ(clipIds(), (QStringList{"saved"}));
    EXPECT_EQ(core.holdEnds, 1);
    EXPECT_TRUE(sink->events.isEmpty());
}

// Closing the project while the core scans: nothing is published afterwards, the hold still ends.
TEST_F(ProjectScanTest, ClosingTheProjectWhileTheScanRunsPublishesNothing) {
    auto run = scan();
    core.clock->advance(500ms);
    appState().closeProject();
    const qsizetype publishedBefore = states.size();
    runToEnd(std::move(run), core.clock.get());
    EXPECT_EQ(states.size(), publishedBefore);
    EXPECT_FALSE(now().selectedProject);
    EXPECT_TRUE(now().recoveredClips.isEmpty());
    EXPECT_FALSE(now().errorMessage);
    EXPECT_EQ(core.holdEnds, 1);
    EXPECT_EQ(projects().state().projects.first().clipCount, 0);
}

TEST_F(ProjectScanTest, FailuresAndCancelsOfTheNativeScan) {
    struct Case {
        QString error;
        std::optional<QString> shown;
        QStringList clips;
        QStringList telemetry;
    };
    const auto& m = AppLocalizations::of();
    for (const Case& c : {Case{"disk read error", m.homeScanFailed("disk read error"), {}, {"failed:io"}},
                          Case{"scan cancelled", std::nullopt, {"saved"}, {}}}) {
        core = ScriptedCore{};
        core.scanError = c.error;
        sink->events.clear();
        appState().clearError();
        appState().openProject(legacy);
        runToEnd(scan(), core.clock.get());
        EXPECT_EQ(now().errorMessage, c.shown) << c.error.toStdString();
        EXPECT_EQ(clipIds(), c.clips) << c.error.toStdString();
        EXPECT_FALSE(now().isProcessing);
        EXPECT_EQ(core.holdEnds, 1);
        EXPECT_EQ(sink->events, c.telemetry) << c.error.toStdString();
    }
}

// An assessment that stays pending after the hand-off shows the stored clips with its notice.
TEST_F(ProjectScanTest, APendingAssessmentShowsTheStoredClips) {
    core.found = {clip("a"), clip("locked", true)};
    bool handedOver = false;
    EncryptedAssessmentRun pending = [&](const AppLocalizations&, const Project& p) -> QCoro::Task<void> {
        handedOver = p.id == legacy.id;
        throw ScopedAssessmentPending();
        co_return;
    };
    runToEnd(scan(pending), core.clock.get());
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(now().errorMessage, AppLocalizations::of().resultsPending());
    EXPECT_EQ(clipIds(), (QStringList{"a", "locked"}));
    EXPECT_FALSE(now().isProcessing);
    EXPECT_EQ(core.holdEnds, 1);
}

TEST_F(ProjectScanTest, ASecondScanOfTheSameProjectIsRefusedWhileTheFirstRuns) {
    auto first = scan();
    core.clock->advance(200ms);
    ASSERT_TRUE(ProjectScan::isRunning(legacy.id));
    const qsizetype before = states.size();
    runToEnd(scan(), core.clock.get(), 1);
    EXPECT_EQ(states.size(), before) << "the refused run publishes nothing";
    runToEnd(std::move(first), core.clock.get());
    EXPECT_EQ(core.scans, 1);
    EXPECT_FALSE(ProjectScan::isRunning(legacy.id));
    EXPECT_FALSE(now().errorMessage);
    EXPECT_EQ(clipIds(), (QStringList{"a", "b"}));
}

TEST_F(ProjectScanTest, NothingFoundEndsWithAnEmptyList) {
    core.found = {};
    runToEnd(scan(), core.clock.get());
    EXPECT_FALSE(now().isProcessing);
    EXPECT_TRUE(now().recoveredClips.isEmpty());
    EXPECT_FALSE(now().errorMessage);
    EXPECT_EQ(core.holdEnds, 1);
}

}  // namespace
