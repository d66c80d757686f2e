#include "workflows/clips/grid_actions.h"

#include <gtest/gtest.h>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "core_bridge/core_exceptions.h"
#include "english_texts.h"
#include "providers/app_state_provider.h"
#include "providers/visit_cancellation.h"
#include "qt_printers.h"
#include "services/export/export_error_text.h"
#include "state/provider_container.h"
#include "task_runner.h"

namespace {

using core_bridge::DriveHolder;
using core_bridge::RawDeviceHold;
using testing_support::runToEnd;

using testing_support::english;

RecoveredClip clip(int n) {
    RecoveredClip c;
    c.id = QStringLiteral("c%1").arg(n);
    c.filename = QStringLiteral("clip-%1.mp4").arg(n);
    c.resultDisposition = QStringLiteral("recoverable");
    return c;
}

Project usbProject() {
    return Project::create(QStringLiteral("@scope-v1-usb"), QStringLiteral("USB"), QStringLiteral("/dev/sdz"),
                           ProjectSource::rawDevice);
}

Project imageProject() {
    return Project::create(QStringLiteral("p-image"), QStringLiteral("Drive"),
                           QStringLiteral("/tmp/drive.img"), ProjectSource::image);
}

// A container whose closing of a visit touches no core.
std::vector<state::Override> quietVisits() {
    return {visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})};
}

std::shared_ptr<async::Clock> borrowed(async::FakeClock& clock) {
    return std::shared_ptr<async::Clock>(&clock, [](auto*) {});
}

// The core as the raw action sees it; every call lands in the log.
struct FakeRawCore {
    async::FakeClock* clock;
    QStringList log;
    core_bridge::RawDeviceSessionStatus status{RawDeviceHold::held, {}, DriveHolder::nobody};
    bool admitted = true;
    std::chrono::milliseconds holdDelay{0};
    std::optional<QString> preparationFailure;
    bool proofScopeFails = false;
    std::optional<std::pair<qint64, qint64>> proofProgress;

    RawActionServices services() {
        RawActionServices s;
        s.clock = borrowed(*clock);
        s.backend = [this](std::function<bool()>) {
            ScopedRawVisitBackend b;
            b.sourceGeneration = [](QString) -> QCoro::Task<qint64> { co_return 3; };
            b.beginHold = [this](QString, QString,
                                 QString) -> QCoro::Task<core_bridge::RawDeviceSessionStatus> {
                log << "hold";
                if (holdDelay.count()) co_await clock->sleep(holdDelay);
                co_return core_bridge::RawDeviceSessionStatus(status);
            };
            b.admitVisit = [this](QString, QString, QString,
                                  qint64) -> QCoro::Task<core_bridge::ScopedRawVisitAdmission> {
                log << "admit";
                co_return core_bridge::ScopedRawVisitAdmission{0, admitted, false};
            };
            b.endHold = [this](QString, QString) -> QCoro::Task<void> {
                log << "end hold";
                co_return;
            };
            b.cancelHoldStart = [this](QString, QString) -> QCoro::Task<void> {
                log << "cancel start";
                co_return;
            };
            b.cancelVisit = [this](QString, QString) -> QCoro::Task<void> {
                log << "cancel visit";
                co_return;
            };
            return b;
        };
        s.preparation = [this](QString projectId, QString path) -> QCoro::Task<void> {
            log << "prepare " + projectId + " " + path;
            if (preparationFailure) throw std::runtime_error(preparationFailure->toStdString());
            co_return;
        };
        s.proofs.begin = [this](QString) -> QCoro::Task<quint64> {
            if (proofScopeFails) throw std::runtime_error("no proofs here");
            log << "scope begin";
            co_return quint64(11);
        };
        s.proofs.end = [this](quint64 scope) -> QCoro::Task<void> {
            log << QStringLiteral("scope end %1").arg(scope);
            co_return;
        };
        s.proofs.progress = [this](QString) -> QCoro::Task<std::optional<std::pair<qint64, qint64>>> {
            co_return proofProgress;
        };
        return s;
    }
};

struct RawActionRun {
    state::ProviderContainer container{quietVisits()};
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    async::FakeClock clock;
    FakeRawCore core{&clock};
    std::shared_ptr<RawPreparation> shown;
    bool actionSawDialogOpen = false;

    RawActionRun() {
        appState.openProject(usbProject());
        appState.setRecoveredClips({clip(1), clip(2)});
        appState.selectClips({QStringLiteral("c1")});
    }

    void run(std::function<QCoro::Task<void>(std::function<bool()>)> action = {}) {
        RawActionUi ui;
        ui.mounted = [] { return true; };
        ui.showPreparing = [this](std::shared_ptr<RawPreparation> preparation) -> QCoro::Task<void> {
            core.log << "dialog";
            shown = preparation;
            co_return;
        };
        if (!action) {
            action = [this](std::function<bool()> current) -> QCoro::Task<void> {
                core.log << "action";
                actionSawDialogOpen = shown && !shown->closed();
                EXPECT_TRUE(current());
                co_return;
            };
        }
        runToEnd(withRawAction(appState, usbProject(), action, ui, core.services(), english()), &clock);
    }
};

TEST(RawAction, RunsTheActionInsideTheVisitOrReportsWhyNot) {
    const AppLocalizations& m = english();
    struct Case {
        const char* name;
        std::function<void(FakeRawCore&)> setup;
        QStringList log;
        std::optional<QString> error;
    };
    const QString prepare = QStringLiteral("prepare @scope-v1-usb /dev/sdz");
    const Case cases[] = {
        {"admitted",
         [](FakeRawCore&) {},
         {"dialog", "scope begin", "hold", "admit", prepare, "action", "end hold", "scope end 11"},
         {}},
        {"admission refused",
         [](FakeRawCore& c) { c.admitted = false; },
         {"dialog", "scope begin", "hold", "admit", "end hold", "scope end 11"},
         m.rawReconnectUnavailable()},
        {"another application holds the drive",
         [](FakeRawCore& c) {
             c.status = {RawDeviceHold::refused, {}, DriveHolder::otherApp};
         },
         {"dialog", "scope begin", "hold", "end hold", "scope end 11"},
         m.homeScanFailed(exportErrorText(m, "scoped_raw_hold_refused:otherApp"))},
        {"the preparation fails",
         [](FakeRawCore& c) { c.preparationFailure = "results unreadable"; },
         {"dialog", "scope begin", "hold", "admit", prepare, "end hold", "scope end 11"},
         m.homeScanFailed("results unreadable")},
        {"no proof scope",
         [](FakeRawCore& c) { c.proofScopeFails = true; },
         {"dialog", "hold", "admit", prepare, "action", "end hold"},
         {}},
    };
    for (const Case& c : cases) {
        RawActionRun run;
        c.setup(run.core);
        run.run();
        EXPECT_EQ(run.core.log, c.log) << c.name;
        EXPECT_EQ(run.appState.state().errorMessage, c.error) << c.name;
        ASSERT_TRUE(run.shown) << c.name;
        EXPECT_TRUE(run.shown->closed()) << c.name;
        EXPECT_FALSE(run.actionSawDialogOpen) << c.name << ": the dialog closes before the action";
    }
}

TEST(RawAction, AFailingActionIsReportedAndTheHoldStillEnds) {
    RawActionRun run;
    run.run([](std::function<bool()>) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("scoped_raw_reconnect_unavailable: the drive changed"));
        co_return;
    });
    EXPECT_EQ(run.appState.state().errorMessage, english().rawReconnectUnavailable());
    EXPECT_EQ(run.core.log.count("end hold"), 1);
    EXPECT_EQ(run.core.log.last(), "scope end 11");
}

// Cancel while the drive is still being held, a selection changed meanwhile, a project closed meanwhile:
// the action never runs and nothing is shown.
TEST(RawAction, AStaleOrCancelledCallShowsNothing) {
    struct Case {
        const char* name;
        std::function<void(RawActionRun&)> meanwhile;
    };
    const Case cases[] = {
        {"Cancel pressed", [](RawActionRun& r) { r.shown->cancel(); }},
        {"selection changed",
         [](RawActionRun& r) {
             r.appState.selectClips({"c1", "c2"});
         }},
        {"project closed", [](RawActionRun& r) { r.appState.closeProject(); }},
    };
    for (const Case& c : cases) {
        RawActionRun run;
        run.core.holdDelay = std::chrono::milliseconds(2000);
        auto during = run.clock.startSingleShot(std::chrono::milliseconds(700), [&] { c.meanwhile(run); });
        run.run();
        EXPECT_FALSE(run.core.log.contains("action")) << c.name;
        EXPECT_EQ(run.appState.state().errorMessage, std::nullopt) << c.name;
        EXPECT_EQ(run.core.log.count("end hold"), 1) << c.name;
        EXPECT_TRUE(run.core.log.contains("cancel start")) << c.name << ": the watchdog cancels the start";
        EXPECT_EQ(run.core.log.last(), "scope end 11") << c.name;
    }
}

TEST(RawAction, TheDialogFollowsTheProofProgressWhileItIsShown) {
    RawActionRun run;
    run.core.proofProgress = std::make_pair(3, 10);
    run.core.holdDelay = std::chrono::milliseconds(1200);
    std::optional<int> seen;
    auto look =
        run.clock.startSingleShot(std::chrono::milliseconds(1100), [&] { seen = run.shown->percent(); });
    run.run();
    EXPECT_EQ(seen, 30);
    RawPreparation empty({});
    empty.setProgress(std::make_pair(0, 0));
    EXPECT_EQ(empty.percent(), std::nullopt) << "a total of 0 shows no value";
}

// The core calls of a recheck, logged; each answer can be replaced.
struct FakeRecheckCore {
    QStringList log;
    OpenResultAssessment assessment = OpenResultAssessment::completed;
    std::optional<QString> loadFailure;
    std::function<void()> duringLoad;
    QList<RecoveredClip> fresh{clip(1), clip(2), clip(3)};

    RecheckServices services() {
        RecheckServices s;
        s.assess = [this](QString, std::function<bool()>, qint64) -> QCoro::Task<OpenResultAssessment> {
            log << "assess";
            co_return assessment;
        };
        s.finishScoped = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            log << "finish";
            QList<RecoveredClip> copy = fresh;
            co_return copy;
        };
        s.loadScoped = [this](QString, QString) -> QCoro::Task<QList<RecoveredClip>> {
            log << "load scoped";
            QList<RecoveredClip> copy = fresh;
            co_return copy;
        };
        s.loadFromDatabase = [this](QString) -> QCoro::Task<QList<RecoveredClip>> {
            log << "load";
            if (duringLoad) duringLoad();
            if (loadFailure) throw std::runtime_error(loadFailure->toStdString());
            QList<RecoveredClip> copy = fresh;
            co_return copy;
        };
        s.publishProjectResults = [this](QString, QList<RecoveredClip> clips) {
            log << QStringLiteral("publish %1").arg(clips.size());
        };
        s.markAssessmentSettled = [this](QString) { log << "settled"; };
        return s;
    }
};

struct RecheckRun {
    state::ProviderContainer container{quietVisits()};
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    FakeRecheckCore core;
    QStringList snacks;
    QList<bool> retrying;
    int rawActions = 0;
    std::shared_ptr<ResultRecheck> recheck;

    explicit RecheckRun(const Project& project,
                        PreviewAvailability availability = PreviewAvailability::sourceUnavailable) {
        appState.openProject(project);
        appState.setRecoveredClips({clip(1)}, availability);
        RecheckUi ui;
        ui.mounted = [] { return true; };
        ui.setRetrying = [this](bool on) { retrying << on; };
        ui.showSnackBar = [this](QString text) { snacks << text; };
        ui.withRawAction = [this](Project, RawAction action) -> QCoro::Task<void> {
            ++rawActions;
            core.log << "raw visit";
            auto inside = action([] { return true; });
            co_await inside;
        };
        recheck = std::make_shared<ResultRecheck>(appState, std::move(ui), core.services());
    }
    void run() { runToEnd(recheck->retryPendingResults()); }
};

TEST(ResultRecheck, PublishesTheReloadedClipsWithTheAvailabilityTheAssessmentEarned) {
    struct Case {
        OpenResultAssessment answer;
        QStringList log;
        PreviewAvailability availability;
        qsizetype clips;
    };
    const Case cases[] = {
        {OpenResultAssessment::completed,
         {"settled", "assess", "load", "publish 3"},
         PreviewAvailability::available,
         3},
        {OpenResultAssessment::deferred,
         {"settled", "assess", "load", "publish 3"},
         PreviewAvailability::sourceUnavailable,
         3},
        {OpenResultAssessment::cancelled, {"settled", "assess"}, PreviewAvailability::sourceUnavailable, 1},
    };
    for (const Case& c : cases) {
        RecheckRun run(imageProject());
        run.core.assessment = c.answer;
        run.run();
        EXPECT_EQ(run.core.log, c.log);
        EXPECT_EQ(run.appState.state().previewAvailability, c.availability);
        EXPECT_EQ(run.appState.state().recoveredClips.size(), c.clips);
        EXPECT_EQ(run.retrying, (QList<bool>{true, false}));
        EXPECT_FALSE(run.recheck->retrying());
        EXPECT_TRUE(run.snacks.isEmpty());
    }
}

TEST(ResultRecheck, ErrorsShowASnackBarUnlessTheRunIsStale) {
    const AppLocalizations& m = english();
    struct Case {
        const char* name;
        QString failure;
        bool closeDuringLoad;
        QStringList snacks;
    };
    const Case cases[] = {
        {"busy", "project scan already active for p-image", false, {m.projectsWaitingForActiveWork()}},
        {"other", "database is locked", false, {m.commonError()}},
        {"closed meanwhile", "database is locked", true, {}},
    };
    for (const Case& c : cases) {
        RecheckRun run(imageProject());
        run.core.loadFailure = c.failure;
        if (c.closeDuringLoad) run.core.duringLoad = [&run] { run.appState.closeProject(); };
        run.run();
        EXPECT_EQ(run.snacks, c.snacks) << c.name;
        EXPECT_FALSE(run.core.log.contains("publish 3")) << c.name;
        EXPECT_FALSE(run.recheck->retrying()) << c.name;
        EXPECT_EQ(run.retrying.last(), false) << c.name;
    }
}

TEST(ResultRecheck, AScopedUsbProjectIsRecheckedInsideARawVisit) {
    RecheckRun run(usbProject());
    run.run();
    EXPECT_EQ(run.rawActions, 1);
    EXPECT_EQ(run.core.log, (QStringList{"raw visit", "settled", "finish", "load scoped", "publish 3"}));
    EXPECT_EQ(run.appState.state().previewAvailability, PreviewAvailability::available);
}

TEST(ResultRecheck, NothingHappensWhileTheSourceIsUncheckedOrARecheckRuns) {
    RecheckRun unchecked(usbProject(), PreviewAvailability::historicalUnchecked);
    unchecked.run();
    EXPECT_TRUE(unchecked.core.log.isEmpty());
    EXPECT_EQ(unchecked.rawActions, 0);

    RecheckRun twice(imageProject());
    twice.core.duringLoad = [&twice] { runToEnd(twice.recheck->retryPendingResults()); };
    twice.run();
    EXPECT_EQ(twice.core.log.count("load"), 1) << "a second recheck while one runs is refused";
}

TEST(Reconnect, AppliesOnlyToUncheckedResultsOfAScopedUsbProject) {
    struct Case {
        Project project;
        PreviewAvailability availability;
        bool available;
    };
    const Project plainUsb = Project::create("p-usb", "USB", "/dev/sdz", ProjectSource::rawDevice);
    const Case cases[] = {
        {usbProject(), PreviewAvailability::historicalUnchecked, true},
        {usbProject(), PreviewAvailability::available, false},
        {imageProject(), PreviewAvailability::historicalUnchecked, false},
        {plainUsb, PreviewAvailability::historicalUnchecked, false},
    };
    for (const Case& c : cases) {
        AppState s;
        s.selectedProject = c.project;
        s.previewAvailability = c.availability;
        EXPECT_EQ(reconnectAvailable(s), c.available) << c.project.id.toStdString();
    }
    EXPECT_FALSE(reconnectAvailable(AppState{}));
}

}  // namespace
