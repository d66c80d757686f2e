/*
 * Drives withScopedRawVisit through a fake core and checks which core calls it makes, how often
 * the body runs and what text it fails with. A visit begins a hold on the drive, hands the source
 * generation to the admission, runs the body and ends the hold, while a watchdog steps in when the
 * run stops being current. Failures leave the visit as exceptions, which failureText turns into
 * strings to compare. The fake core, the visit and runToEnd share one FakeClock, so delays pass in
 * virtual time.
 */
#include <gtest/gtest.h>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "qt_printers.h"
#include "services/export/export_error_text.h"
#include "services/projects/scoped_raw_visit.h"
#include "task_runner.h"

namespace {

using core_bridge::DriveHolder;
using core_bridge::RawDeviceHold;
using testing_support::runToEnd;

// Counts what a visit asked of the core; the hold's answer can wait for a moment in virtual time.
struct FakeVisitCore {
    // Not owned. It must be the clock runToEnd advances, or the sleep in beginHold would wait for
    // time that does not move.
    async::FakeClock* clock;
    // The defaults describe a visit that succeeds; a test changes only the answer it is about.
    core_bridge::RawDeviceSessionStatus status{RawDeviceHold::held, {}, DriveHolder::nobody};
    bool admitted = true;
    std::chrono::milliseconds holdDelay{0};
    bool endFails = false;
    int generationCalls = 0, holdCalls = 0, admitCalls = 0, endCalls = 0, cancelStartCalls = 0,
        cancelVisitCalls = 0;

    ScopedRawVisitBackend backend() {
        ScopedRawVisitBackend b;
        b.sourceGeneration = [this](QString) -> QCoro::Task<qint64> {
            ++generationCalls;
            // Any fixed number would do, as long as admitVisit below expects the same one.
            co_return 7;
        };
        b.beginHold = [this](QString, QString, QString) -> QCoro::Task<core_bridge::RawDeviceSessionStatus> {
            ++holdCalls;
            // cancelHoldStart only counts and does not cut this sleep short, so a cancelled start
            // still gets its answer after the full delay, and that answer may well be held.
            if (holdDelay.count()) co_await clock->sleep(holdDelay);
            co_return core_bridge::RawDeviceSessionStatus(status);
        };
        b.admitVisit = [this](QString, QString, QString,
                              qint64 generation) -> QCoro::Task<core_bridge::ScopedRawVisitAdmission> {
            ++admitCalls;
            // Shows that the generation read from the core reaches the admission unchanged.
            EXPECT_EQ(generation, 7);
            co_return core_bridge::ScopedRawVisitAdmission{0, admitted, false};
        };
        b.endHold = [this](QString, QString) -> QCoro::Task<void> {
            // Counted before the throw, so a failed end shows up in the count as well.
            ++endCalls;
            if (endFails) throw std::runtime_error("the core lost the hold");
            co_return;
        };
        b.cancelHoldStart = [this](QString, QString) -> QCoro::Task<void> {
            ++cancelStartCalls;
            co_return;
        };
        b.cancelVisit = [this](QString, QString) -> QCoro::Task<void> {
            ++cancelVisitCalls;
            co_return;
        };
        return b;
    }
};

// Gives the exception's message, or a null string when run returns normally. QString treats null
// and empty as equal, so a test expects success by comparing with an empty text.
QString failureText(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// The pointer does not own the clock, which therefore has to outlive each visit it is lent to.
std::shared_ptr<async::Clock> borrowed(async::FakeClock& clock) {
    return std::shared_ptr<async::Clock>(&clock, [](auto*) {});
}

TEST(ScopedRawVisit, OutcomesOfTheHold) {
    struct Case {
        const char* name;
        RawDeviceHold hold;
        QString detail;
        DriveHolder holder;
        // Rows whose hold fails leave this true, so their failure text can come only from the
        // hold.
        bool admitted;
        QString failure;
        int bodyRuns;
    };
    // A source mismatch is passed on as the bare detail. Other refusals become
    // "scoped_raw_hold_refused:" plus the holder, followed by the detail in brackets if there is
    // one. A path that is no raw device takes the same form with the holder nobody, while a
    // cancelled start gets the general cancel text.
    const Case cases[] = {
        {"held and admitted", RawDeviceHold::held, {}, DriveHolder::nobody, true, {}, 1},
        {"stale selection", RawDeviceHold::refused, "scoped_raw_source_mismatch", DriveHolder::nobody, true,
         "scoped_raw_source_mismatch", 0},
        {"another application",
         RawDeviceHold::refused,
         {},
         DriveHolder::otherApp,
         true,
         "scoped_raw_hold_refused:otherApp",
         0},
        {"mounted by the system", RawDeviceHold::refused, "mounted at /media/ann/TESLA",
         DriveHolder::otherApp, true, "scoped_raw_hold_refused:otherApp (mounted at /media/ann/TESLA)", 0},
        {"not a raw device",
         RawDeviceHold::notRawDevice,
         {},
         DriveHolder::nobody,
         true,
         "scoped_raw_hold_refused:nobody",
         0},
        {"cancelled start",
         RawDeviceHold::cancelled,
         {},
         DriveHolder::nobody,
         true,
         "operation cancelled",
         0},
        {"admission refused",
         RawDeviceHold::held,
         {},
         DriveHolder::nobody,
         false,
         "scoped_raw_reconnect_unavailable",
         0},
    };
    for (const auto& c : cases) {
        async::FakeClock clock;
        FakeVisitCore core{&clock};
        core.status = {c.hold, c.detail, c.holder};
        core.admitted = c.admitted;
        int bodyRuns = 0;
        const QString text = failureText([&] {
            const int answer =
                runToEnd(withScopedRawVisit<int>(
                             core.backend(), [] { return true; }, "@scope-v1-p", "visit-1", "/dev/sdz",
                             [&]() -> QCoro::Task<int> {
                                 ++bodyRuns;
                                 co_return 42;
                             },
                             borrowed(clock)),
                         &clock);
            // Reached only when the visit returns; a failing row leaves through the exception,
            // which is why the body runs are checked outside.
            EXPECT_EQ(answer, 42) << c.name;
        });
        EXPECT_EQ(text, c.failure) << c.name;
        EXPECT_EQ(bodyRuns, c.bodyRuns) << c.name;
        // This covers the refused and cancelled rows too: the end is requested even where the core
        // never granted the hold.
        EXPECT_EQ(core.endCalls, 1) << c.name << ": the hold ends exactly once";
    }
}

TEST(ScopedRawVisit, NotCurrentFromTheStartTouchesNothing) {
    async::FakeClock clock;
    FakeVisitCore core{&clock};
    const QString text = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [] { return false; }, "@scope-v1-p", "v", "/dev/sdz",
                     []() -> QCoro::Task<void> { co_return; }, borrowed(clock)),
                 &clock);
    });
    EXPECT_EQ(text, "operation cancelled");
    // The counters only go up, so a sum of zero means that none of the three was called. No hold
    // was begun, so none has to be ended.
    EXPECT_EQ(core.generationCalls + core.holdCalls + core.endCalls, 0);
}

// A hold that does not end leaves the drive held: the visit fails naming the drive, after a successful body
// and in place of the body's own failure alike, and the user is told which drive stays in use.
TEST(ScopedRawVisit, AFailingEndFailsTheVisitAndNamesTheDrive) {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    async::FakeClock clock;
    FakeVisitCore core{&clock};
    core.endFails = true;
    int bodies = 0;
    const QString afterSuccess = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [] { return true; }, "@scope-v1-p", "v", "/dev/sdz",
                     [&bodies]() -> QCoro::Task<void> {
                         ++bodies;
                         co_return;
                     },
                     borrowed(clock)),
                 &clock);
    });
    // The space after the path separates it from the cause that follows.
    EXPECT_TRUE(afterSuccess.startsWith(QStringLiteral("scoped_raw_release_failed:/dev/sdz ")))
        << afterSuccess.toStdString();
    EXPECT_TRUE(afterSuccess.contains(QStringLiteral("the core lost the hold")));
    EXPECT_EQ(bodies, 1);
    EXPECT_EQ(core.endCalls, 1);
    const AppLocalizations& m = AppLocalizations::of();
    // The user's text is built from the drive alone; the cause reported by the core is left out of
    // it.
    EXPECT_EQ(exportErrorText(m, afterSuccess), m.rawHoldReleaseFailed(QStringLiteral("/dev/sdz")));
    // Without this check, a translation that drops its argument would pass the comparison above
    // and name no drive.
    EXPECT_TRUE(m.rawHoldReleaseFailed(QStringLiteral("/dev/sdz")).contains(QStringLiteral("/dev/sdz")));

    const QString afterFailure = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [] { return true; }, "@scope-v1-p", "w", "/dev/sdz",
                     []() -> QCoro::Task<void> {
                         throw std::runtime_error("scan failed: unreadable sector");
                         co_return;
                     },
                     borrowed(clock)),
                 &clock);
    });
    EXPECT_TRUE(afterFailure.startsWith(QStringLiteral("scoped_raw_release_failed:/dev/sdz ")))
        << afterFailure.toStdString();
    // The same core serves both visits, so this is a running total of one end each; a failed end
    // is not tried again.
    EXPECT_EQ(core.endCalls, 2);

    // An end that succeeds leaves the body's outcome alone.
    core.endFails = false;
    const QString plain = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [] { return true; }, "@scope-v1-p", "x", "/dev/sdz",
                     []() -> QCoro::Task<void> {
                         throw std::runtime_error("scan failed: unreadable sector");
                         co_return;
                     },
                     borrowed(clock)),
                 &clock);
    });
    EXPECT_EQ(plain, QStringLiteral("scan failed: unreadable sector"));
}

// The watchdog notices a lost run while the hold is still starting: it cancels the start and ends the hold;
// the visit then fails as cancelled and the end is not repeated.
TEST(ScopedRawVisit, WatchdogCancelsAHoldThatIsStillStarting) {
    async::FakeClock clock;
    FakeVisitCore core{&clock};
    // The hold answers at 1000 ms and the run is lost at 350 ms, which leaves the watchdog 650 ms
    // to notice while the start is pending.
    core.holdDelay = std::chrono::milliseconds(1000);
    bool current = true;
    auto lose = clock.startSingleShot(std::chrono::milliseconds(350), [&] { current = false; });
    const QString text = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [&] { return current; }, "@scope-v1-p", "v", "/dev/sdz",
                     []() -> QCoro::Task<void> { co_return; }, borrowed(clock)),
                 &clock);
    });
    EXPECT_EQ(text, "operation cancelled");
    EXPECT_EQ(core.cancelStartCalls, 1);
    // The visit has not been admitted yet, so the start is the only thing to cancel.
    EXPECT_EQ(core.cancelVisitCalls, 0);
    EXPECT_EQ(core.endCalls, 1);
}

TEST(ScopedRawVisit, WatchdogCancelsTheVisitWhileTheBodyRuns) {
    async::FakeClock clock;
    FakeVisitCore core{&clock};
    bool current = true;
    const QString text = failureText([&] {
        runToEnd(withScopedRawVisit<void>(
                     core.backend(), [&] { return current; }, "@scope-v1-p", "v", "/dev/sdz",
                     [&]() -> QCoro::Task<void> {
                         // Changing the flag inside the body makes sure that the hold and the
                         // admission are already done. The sleep that follows gives the watchdog
                         // time to look before the body returns.
                         current = false;
                         co_await clock.sleep(std::chrono::milliseconds(500));
                     },
                     borrowed(clock)),
                 &clock);
    });
    // The body ends normally, so this failure comes from the visit itself noticing that it is no
    // longer current.
    EXPECT_EQ(text, "operation cancelled");
    EXPECT_EQ(core.cancelVisitCalls, 1);
    EXPECT_EQ(core.cancelStartCalls, 0);
    EXPECT_EQ(core.endCalls, 1);
}

}  // namespace
