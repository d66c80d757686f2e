/*
 * Runs loadProjectClipsForOpen against a scripted core and checks which core operations an open
 * reaches and what it reports about preview, layouts and result work. FakeCore holds the answers
 * and call counters, backend() wraps them in coroutines, and runToEnd drives the open to its
 * result, with a FakeClock where retries have to wait. The backend lambdas keep a pointer to their
 * FakeCore, so the core has to outlive the task. The last test stands apart and checks the numbers
 * ResultSnapshot::fromClips derives from a list of clips.
 */
#include "services/projects/project_open.h"

#include <gtest/gtest.h>

#include "async/fake_clock.h"
#include "core_bridge/core_exceptions.h"
#include "qt_printers.h"
#include "task_runner.h"

namespace {

using testing_support::runToEnd;

RecoveredClip clip(const QString& id, const QString& disposition, bool encrypted = false) {
    RecoveredClip c;
    c.id = id;
    c.resultDisposition = disposition;
    c.encrypted = encrypted;
    return c;
}

// Records which operations an open reached; anything not set up fails the test.
struct FakeCore {
    // The counters go up on entry, before any answer is awaited, so a reconcile that throws is
    // counted too.
    int reconcileCalls = 0, assessCalls = 0, finishCalls = 0, rawHistoryCalls = 0;
    // Called anew for each attempt, so a replacement that throws does so on every retry.
    std::function<QCoro::Task<bool>()> reconcile = []() -> QCoro::Task<bool> { co_return true; };
    std::optional<QString> phase = QStringLiteral("completed");
    QList<RecoveredClip> clips{clip("a", "recoverable")};
    // Filled by loadClips alone; an empty value means the open took its clips from another loader
    // or never loaded them.
    std::optional<LoadClipsOptions> lastLoad;

    ProjectOpenBackend backend() {
        ProjectOpenBackend b;
        b.reconcileLayouts = [this](QString, QString) -> QCoro::Task<bool> {
            ++reconcileCalls;
            co_return co_await reconcile();
        };
        b.loadClips = [this](QString, LoadClipsOptions options) -> QCoro::Task<QList<RecoveredClip>> {
            lastLoad = options;
            co_return QList<RecoveredClip>(clips);
        };
        b.loadScopedClips = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            co_return QList<RecoveredClip>(clips);
        };
        b.loadRawHistory = [this](QString) -> QCoro::Task<QList<RecoveredClip>> {
            ++rawHistoryCalls;
            co_return QList<RecoveredClip>(clips);
        };
        b.finishScoped = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            ++finishCalls;
            // A phaseStatus call after the finish must see the new phase, so a row that starts as
            // pending reads completed from here on.
            phase = QStringLiteral("completed");
            co_return QList<RecoveredClip>(clips);
        };
        b.phaseStatus = [this](QString) -> QCoro::Task<std::optional<QString>> {
            co_return std::optional<QString>(phase);
        };
        // The callback is never asked, as this answer comes at once and leaves nothing to
        // interrupt.
        b.assess = [this](QString, qint64, std::function<bool()>) -> QCoro::Task<OpenResultAssessment> {
            ++assessCalls;
            co_return OpenResultAssessment::completed;
        };
        return b;
    }
};

// Only rawDevice gets a device path; a mountedDrive project is given the image path as well.
Project projectOf(const QString& id, ProjectSource source) {
    return Project::create(id, "n", source == ProjectSource::rawDevice ? "/dev/sdz" : "/images/x.img",
                           source);
}

// A project that stays busy is asked 601 times, 600 one-second waits apart, in virtual time.
TEST(ProjectOpen, BusyLayoutsAreRetriedSixHundredTimesWithOneBusyNotice) {
    async::FakeClock clock;
    FakeCore core;
    // The co_return is never reached, but a lambda is a coroutine only if its body holds such a
    // keyword; with it, the exception travels inside the task.
    core.reconcile = []() -> QCoro::Task<bool> {
        throw CoreMessageError("reconcile failed: project scan already active");
        co_return false;
    };
    core.phase = std::nullopt;
    int busyNotices = 0;
    // The clock lives on the stack, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete a local variable.
    ProjectOpenContext context{[] { return true; }, [] { return false; }, [&] { ++busyNotices; }, 7,
                               std::shared_ptr<async::Clock>(&clock, [](auto*) {})};
    const auto start = clock.monotonic();
    const auto result = runToEnd(
        loadProjectClipsForOpen(projectOf("legacy_1", ProjectSource::image), core.backend(), context),
        &clock);
    EXPECT_EQ(core.reconcileCalls, 601);
    EXPECT_EQ(busyNotices, 1);
    EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(600));
    EXPECT_EQ(result.previewAvailability, PreviewAvailability::projectBusy);
    EXPECT_FALSE(result.layoutsReady);
    EXPECT_TRUE(result.resultWorkSettled) << "nothing can be worked on without layouts";
    EXPECT_EQ(core.assessCalls, 0);
    // Clips are loaded even though the layouts never became ready. The assert ends the test before
    // the next line could read an empty optional.
    ASSERT_TRUE(core.lastLoad);
    EXPECT_FALSE(core.lastLoad->diskCacheFallback);
}

TEST(ProjectOpen, CancellingDuringTheBusyWaitEndsItAsCancelled) {
    async::FakeClock clock;
    FakeCore core;
    core.reconcile = []() -> QCoro::Task<bool> {
        // The text lacks the "reconcile failed: " prefix of the test above and still counts as
        // busy.
        throw CoreMessageError("project scan already active");
        co_return false;
    };
    bool cancelled = false;
    // 3.5 s falls between two attempts, so the outcome does not hang on whether the timer or the
    // retry runs first.
    auto cancelTimer = clock.startSingleShot(std::chrono::milliseconds(3500), [&] { cancelled = true; });
    ProjectOpenContext context{[] { return true; }, [&] { return cancelled; }, [] {}, 1,
                               std::shared_ptr<async::Clock>(&clock, [](auto*) {})};
    const auto result = runToEnd(
        loadProjectClipsForOpen(projectOf("legacy_1", ProjectSource::image), core.backend(), context),
        &clock);
    // Attempts fall at 0, 1, 2 and 3 s; the flag is set at 3.5 s, so the one due at 4 s is not
    // made.
    EXPECT_EQ(core.reconcileCalls, 4);
    EXPECT_EQ(result.previewAvailability, PreviewAvailability::openCancelled);
    EXPECT_FALSE(result.layoutsReady);
    // A cancelled open leaves its result work unsettled, unlike one that used up its retries.
    EXPECT_FALSE(result.resultWorkSettled);
}

TEST(ProjectOpen, ByKindOfProject) {
    struct Case {
        const char* name;
        Project project;
        std::optional<QString> phase;
        bool encrypted;
        PreviewAvailability availability;
        bool settled;
        int finishCalls;
        int reconcileCalls;
    };
    // Id, source, phase and encryption together choose the route. In these rows only the image
    // without a scope id reconciles, and only a scoped image in phase pending with no encrypted
    // clip is finalised. A scoped drive in the same pending phase is shown as it is and counts as
    // settled.
    const Case cases[] = {
        {"scoped drive shows saved results", projectOf("@scope-v1-r", ProjectSource::rawDevice), "pending",
         false, PreviewAvailability::historicalUnchecked, true, 0, 0},
        {"scoped image pending is finalised", projectOf("@scope-v1-i", ProjectSource::image), "pending",
         false, PreviewAvailability::available, true, 1, 0},
        {"discovery pending is left", projectOf("@scope-v1-i", ProjectSource::image), "discovery_pending",
         false, PreviewAvailability::available, false, 0, 0},
        {"encrypted is left to the runner", projectOf("@scope-v1-i", ProjectSource::image), "pending", true,
         PreviewAvailability::available, false, 0, 0},
        {"mounted drive never reconciles", projectOf("live_1", ProjectSource::mountedDrive), "completed",
         false, PreviewAvailability::available, true, 0, 0},
        {"legacy image reconciles", projectOf("legacy_1", ProjectSource::image), "completed", false,
         PreviewAvailability::available, true, 0, 1},
    };
    for (const auto& c : cases) {
        FakeCore core;
        core.phase = c.phase;
        // Joins the default clip, so this row has two clips and the size check below expects both
        // back.
        if (c.encrypted) core.clips.append(clip("e", "pending", true));
        // No clock is passed: reconcile succeeds at the first attempt here, so no row has a retry
        // to wait for.
        ProjectOpenContext context{[] { return true; }, [] { return false; }, [] {}, 1};
        const auto result = runToEnd(loadProjectClipsForOpen(c.project, core.backend(), context));
        EXPECT_EQ(result.previewAvailability, c.availability) << c.name;
        EXPECT_EQ(result.resultWorkSettled, c.settled) << c.name;
        EXPECT_EQ(core.finishCalls, c.finishCalls) << c.name;
        EXPECT_EQ(core.reconcileCalls, c.reconcileCalls) << c.name;
        EXPECT_EQ(result.clips.size(), core.clips.size()) << c.name;
    }
}

TEST(ResultSnapshotFromClips, CountsRecoverableDeletedAndPending) {
    RecoveredClip a = clip("a", "recoverable");
    a.origin = "deleted";
    a.size = 10;
    RecoveredClip b = clip("b", "recoverable");
    b.origin = "live";
    b.size = 20;
    // Both recoverable clips count towards the size, 10 + 20 = 30, but only a has the origin
    // deleted. One pending clip is enough to make the whole status pending.
    const auto s = ResultSnapshot::fromClips({a, b, clip("c", "pending")});
    EXPECT_EQ(s.recoverableCount, 2);
    EXPECT_EQ(s.deletedCount, 1);
    EXPECT_EQ(s.totalSize, 30);
    EXPECT_EQ(s.pendingCount, 1);
    EXPECT_EQ(s.status(), QStringLiteral("pending"));
}

}  // namespace
