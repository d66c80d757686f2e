/*
 * Drives AppStateNotifier through its public methods and checks the AppState it publishes, the
 * generation numbers it keeps and the cancellation callbacks it fires. The fixture builds a fresh
 * provider container per test, replaces the cancellation callbacks with recorders and diverts the
 * static log sink into a vector, so effects outside the state become comparable lists. A typical
 * test calls methods through notifier(), then reads a copy of the state through current(). Order
 * matters in most bodies: opening, closing and retrying advance the session generation, and later
 * checks depend on the clips, selection or activity lines that earlier calls left behind.
 */
#include <gtest/gtest.h>

#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "qt_printers.h"
#include "services/diagnostics/diagnostic_log.h"
#include "task_runner.h"

namespace {

// Builds the smallest clip the tests need. The default disposition is the one that lets a clip be
// selected; tests pass "pending" for a clip that must be refused or dropped from the selection.
RecoveredClip clip(const QString& id, const QString& disposition = QStringLiteral("recoverable")) {
    RecoveredClip c;
    c.id = id;
    c.resultDisposition = disposition;
    return c;
}

// Derives everything from the id, so project("p") carries the path "/images/p.img" and two
// projects with different ids differ in all three arguments.
Project project(const QString& id) {
    return Project::create(id, id, QStringLiteral("/images/") + id + QStringLiteral(".img"));
}

// Member order matters here. The callbacks and the listener capture this and write to calls and
// publications, so those are declared before container and subscription: they exist before the
// container is built and are destroyed after the subscription and container are gone.
class AppStateNotifierTest : public ::testing::Test {
  protected:
    // Each callback appends a tag, with the project id after a colon where it receives one.
    // Because all three write to one vector, a test can check which cancellations ran, for which
    // project and in what order.
    AppStateNotifierTest()
        : container({visitCancellationProvider.overrideWithValue(VisitCancellation{
              [this] { calls.push_back(QStringLiteral("thumbnails")); },
              [this](const QString& id) { calls.push_back(QStringLiteral("classifier:") + id); },
              [this](const QString& id) { calls.push_back(QStringLiteral("rawStart:") + id); }})}) {
        // Counts state publications. Tests save the count first and compare against it afterwards,
        // so they prove that a call published nothing without relying on an absolute number.
        subscription =
            container.listen(appStateProvider, [this](const AppState*, const AppState&) { ++publications; });
    }
    void SetUp() override {
        // The sink is a coroutine, and a QCoro task starts running as soon as it is called, so the
        // line is in logged before the call returns and tests can check it without an event loop.
        DiagnosticLog::sink = [this](QString level, QString message) -> QCoro::Task<void> {
            logged.push_back(level + QStringLiteral(":") + message);
            co_return;
        };
    }
    // The sink is static and outlives the fixture, while the lambda from SetUp holds this. Without
    // putting the default back, a later log call would write into a destroyed object.
    void TearDown() override { DiagnosticLog::sink = &DiagnosticLog::_toCore; }

    AppStateNotifier& notifier() { return state::notifierOf(container, appStateProvider); }
    // Returns a copy, so a state saved in a local variable stays as it was while the notifier
    // moves on. Call it again after each action to see the new state.
    AppState current() { return container.read(appStateProvider); }

    // Makes a progress report with only the fields that matter to the activity feed. The number is
    // optional because a phase can also be told apart by its kind alone.
    ProcessingState phase(std::optional<int> number, QStringList lines,
                          ProcessingPhase kind = ProcessingPhase::scanning) {
        ProcessingState s;
        s.phase = kind;
        s.phaseNumber = number;
        s.recentActivity = std::move(lines);
        return s;
    }
    // Reads the feed as it stands in the published state, which can hold more lines than the last
    // report passed in. It dereferences processingState without a check, so call it only after a
    // run has started or progress has been reported.
    QStringList published() { return current().processingState->recentActivity; }

    std::vector<QString> calls;
    std::vector<QString> logged;
    int publications = 0;
    state::ProviderContainer container;
    state::ProviderSubscription subscription;
};

TEST_F(AppStateNotifierTest, InitialState) {
    const auto s = current();
    EXPECT_EQ(s.currentScreen, AppScreen::projectList);
    EXPECT_FALSE(s.selectedProject);
    EXPECT_EQ(s.loadingMessage, QStringLiteral("Loading..."));
    EXPECT_EQ(s.loadingProgress, 0.0);
    EXPECT_EQ(s.previewAvailability, PreviewAvailability::available);
    EXPECT_EQ(s.scanSourceHolder, DriveHolder::nobody);
    EXPECT_EQ(notifier().sessionGeneration(), 0);
    EXPECT_EQ(notifier().cancelGeneration(), 0);
    EXPECT_FALSE(notifier().openCancelledGeneration());
}

TEST_F(AppStateNotifierTest, NoSelectedProjectMeansNoCurrentSession) {
    // Generation 0 equals the notifier's starting generation, so this case shows that a matching
    // number is not enough. The empty id shows that having no project is not treated as a project
    // with an empty id.
    for (qint64 generation : {0, 1, 5}) {
        EXPECT_FALSE(notifier().isCurrentSession(generation, QString()));
        EXPECT_FALSE(notifier().isCurrentSession(generation, QStringLiteral("a")));
    }
}

// Work counts as current only when both its generation and its project id match. The first visit
// is checked against a wrong id while it is current, then against its own id after it has been
// replaced.
TEST_F(AppStateNotifierTest, OpeningAnotherProjectMakesEarlierWorkStaleAndCancelsOnlyTheOldVisit) {
    notifier().openProject(project(QStringLiteral("first")));
    const qint64 firstVisit = notifier().sessionGeneration();
    EXPECT_TRUE(notifier().isCurrentSession(firstVisit, QStringLiteral("first")));
    EXPECT_FALSE(notifier().isCurrentSession(firstVisit, QStringLiteral("second")));
    EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("thumbnails")}) << "nothing was selected before";

    calls.clear();
    notifier().openProject(project(QStringLiteral("second")));
    // The id-carrying callbacks name the project being left, not the one being opened, so
    // cancellation has to use the old selection before it is overwritten. Swapping that order
    // would cancel work for "second" and leave "first" running.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("thumbnails"), QStringLiteral("classifier:first"),
                                           QStringLiteral("rawStart:first")}));
    EXPECT_FALSE(notifier().isCurrentSession(firstVisit, QStringLiteral("first")));
    EXPECT_TRUE(notifier().isCurrentSession(notifier().sessionGeneration(), QStringLiteral("second")));
    EXPECT_EQ(notifier().sessionGeneration(), firstVisit + 1);

    const auto s = current();
    EXPECT_EQ(s.currentScreen, AppScreen::projectLoading);
    EXPECT_TRUE(s.isLoadingProject);
    EXPECT_EQ(s.selectedProject->id, QStringLiteral("second"));
}

TEST_F(AppStateNotifierTest, CloseProjectClearsTheVisitButKeepsErrorAndLoadingFlag) {
    notifier().openProject(project(QStringLiteral("p")));
    notifier().setError(QStringLiteral("boom"));
    // Drops the call recorded while opening, so the list checked below belongs to closeProject
    // alone.
    calls.clear();
    notifier().closeProject();
    const auto s = current();
    EXPECT_EQ(s.currentScreen, AppScreen::projectList);
    EXPECT_FALSE(s.selectedProject);
    EXPECT_TRUE(s.isLoadingProject) << "close leaves the loading flag as it is";
    EXPECT_EQ(s.errorMessage, QStringLiteral("boom"));
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("thumbnails"), QStringLiteral("classifier:p"),
                                           QStringLiteral("rawStart:p")}));
    // Opening moved the generation from 0 to 1 and closing moved it to 2, so results that arrive
    // after a close are stale even if the same project is opened again.
    EXPECT_EQ(notifier().sessionGeneration(), 2);
}

TEST_F(AppStateNotifierTest, CancelProjectOpenRecordsTheGenerationWithoutChangingTheScreen) {
    notifier().openProject(project(QStringLiteral("p")));
    calls.clear();
    const int before = publications;
    notifier().cancelProjectOpen();
    // The cancelled open is remembered by its generation, which does not advance here. The state
    // is not republished either, so a listener gets no signal and the mark has to be read from the
    // notifier.
    EXPECT_EQ(notifier().openCancelledGeneration(), notifier().sessionGeneration());
    EXPECT_EQ(current().currentScreen, AppScreen::projectLoading);
    EXPECT_EQ(publications, before);
    // Unlike opening another project or closing, cancelling an open does not fire the rawStart
    // callback.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("thumbnails"), QStringLiteral("classifier:p")}));
}

TEST_F(AppStateNotifierTest, ResultRetryBelongsToTheSelectedProject) {
    notifier().openProject(project(QStringLiteral("p")));
    notifier().cancelProjectOpen();
    const qint64 before = notifier().sessionGeneration();
    try {
        notifier().beginResultRetry(QStringLiteral("other"));
        // FAIL records the failure and returns from the test, so the checks after the try block
        // run only when the exception was thrown.
        FAIL() << "a retry of another project must fail";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message, QStringLiteral("result retry belongs to the selected project"));
    }
    // A refused retry must leave no trace: the generation and the cancelled-open mark are both as
    // they were before the call. The accepted retry below advances the generation by one, returns
    // the new value and clears the mark.
    EXPECT_EQ(notifier().sessionGeneration(), before);
    EXPECT_TRUE(notifier().openCancelledGeneration());
    EXPECT_EQ(notifier().beginResultRetry(QStringLiteral("p")), before + 1);
    EXPECT_FALSE(notifier().openCancelledGeneration());
}

TEST_F(AppStateNotifierTest, ProcessingLifecycle) {
    notifier().openProject(project(QStringLiteral("p")));
    // A clip and a selection are put in place first so that the empty checks after startProcessing
    // prove they were cleared, rather than never set.
    notifier().setRecoveredClips({clip(QStringLiteral("a"))});
    notifier().selectClips({QStringLiteral("a")});
    notifier().startProcessing(12, QStringLiteral("Preparing scan..."), 3,
                               PreviewAvailability::historicalUnchecked);
    auto s = current();
    EXPECT_EQ(s.currentScreen, AppScreen::processing);
    EXPECT_TRUE(s.isProcessing);
    EXPECT_TRUE(s.scanPipelineActive);
    // A new run drops the clips of the previous result and the selection with them, since the
    // selected ids would refer to clips no longer listed.
    EXPECT_TRUE(s.recoveredClips.isEmpty());
    EXPECT_TRUE(s.selectedClipIds.isEmpty());
    EXPECT_EQ(s.previewAvailability, PreviewAvailability::historicalUnchecked);
    ASSERT_TRUE(s.processingState);
    EXPECT_EQ(s.processingState->message, QStringLiteral("Preparing scan..."));
    EXPECT_EQ(s.processingState->totalClips, 12);
    EXPECT_EQ(s.processingState->filenamesRecovered, 3);
    EXPECT_TRUE(s.processingState->canCancel);
    EXPECT_FALSE(s.processingState->phaseNumber);

    notifier().setRecoveredClips({clip(QStringLiteral("b"))});
    EXPECT_TRUE(current().isProcessing) << "publishing clips does not end the run";
    // The availability given to startProcessing must survive clips arriving in the middle of the
    // run.
    EXPECT_EQ(current().previewAvailability, PreviewAvailability::historicalUnchecked);

    notifier().requestCancellation();
    EXPECT_TRUE(current().isCancellationRequested);
    notifier().finishProcessing();
    s = current();
    EXPECT_EQ(s.currentScreen, AppScreen::clipsGrid);
    // Finishing also clears the cancellation request set just above; if it stayed, the next run
    // would begin with a request already pending.
    EXPECT_FALSE(s.isProcessing || s.scanPipelineActive || s.isCancellationRequested);
    EXPECT_TRUE(s.processingState) << "finishing keeps the last progress";
}

// Two calls in a row give a generation of 2 and two thumbnail cancellations, so the second call is
// not skipped although the run has already ended. No project is selected here, so the expected
// calls say nothing about the callbacks that take an id.
TEST_F(AppStateNotifierTest, CancelProcessingAdvancesTheCancelGenerationEachTime) {
    notifier().startProcessing(0, QStringLiteral("x"));
    calls.clear();
    notifier().cancelProcessing();
    notifier().cancelProcessing();
    EXPECT_EQ(notifier().cancelGeneration(), 2);
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("thumbnails"), QStringLiteral("thumbnails")}));
    const auto s = current();
    EXPECT_FALSE(s.processingState->canCancel);
    EXPECT_EQ(s.currentScreen, AppScreen::clipsGrid);
    EXPECT_FALSE(s.isProcessing);

    // Closing removes the progress, so the following cancel has nothing to mark as no longer
    // cancellable. It must leave the progress absent instead of creating an empty one.
    notifier().closeProject();
    notifier().cancelProcessing();
    EXPECT_FALSE(current().processingState) << "none stays none";
}

// Differs from cancelProcessing in one flag: the scan pipeline stops and the clips grid is shown,
// but isProcessing stays true because the run as a whole goes on.
TEST_F(AppStateNotifierTest, CancelScanningKeepsTheRunFlag) {
    notifier().startProcessing(0, QStringLiteral("x"));
    notifier().cancelScanning();
    EXPECT_TRUE(current().isProcessing);
    EXPECT_FALSE(current().scanPipelineActive);
    EXPECT_EQ(current().currentScreen, AppScreen::clipsGrid);
}

TEST_F(AppStateNotifierTest, SelectionHoldsOnlyRecoverableClips) {
    notifier().setRecoveredClips(
        {clip(QStringLiteral("a")), clip(QStringLiteral("p"), QStringLiteral("pending"))});
    // Toggling an unknown id or a pending clip is ignored without an error, so callers need not
    // check the id first.
    notifier().toggleClipSelection(QStringLiteral("missing"));
    notifier().toggleClipSelection(QStringLiteral("p"));
    EXPECT_TRUE(current().selectedClipIds.isEmpty());
    notifier().toggleClipSelection(QStringLiteral("a"));
    EXPECT_EQ(current().selectedClipIds, QSet<QString>{QStringLiteral("a")});

    // The same rule filters a bulk selection: of three ids only "a" is both listed and
    // recoverable, and the other two are dropped while the valid one is kept.
    notifier().selectClips({QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("missing")});
    EXPECT_EQ(current().selectedClipIds, QSet<QString>{QStringLiteral("a")});

    notifier().setRecoveredClips({clip(QStringLiteral("a"), QStringLiteral("pending"))});
    EXPECT_TRUE(current().selectedClipIds.isEmpty()) << "a clip that became pending leaves the selection";

    // The clip becomes recoverable again but is not selected again by itself. The toggle proves
    // it: had the selection come back, the toggle would have removed "a" and the next check would
    // find an empty set.
    notifier().setRecoveredClips({clip(QStringLiteral("a"))});
    notifier().toggleClipSelection(QStringLiteral("a"));
    // Facts about a clip that is not in the list leave the selection of the listed clips alone.
    notifier().refreshClipFacts({clip(QStringLiteral("other"))});
    EXPECT_EQ(current().selectedClipIds, QSet<QString>{QStringLiteral("a")});
    notifier().deselectAll();
    EXPECT_TRUE(current().selectedClipIds.isEmpty());
}

TEST_F(AppStateNotifierTest, TogglingASelectedIdRemovesItEvenWhenNoLongerRecoverable) {
    notifier().setRecoveredClips({clip(QStringLiteral("a"))});
    notifier().toggleClipSelection(QStringLiteral("a"));
    // A selection that outlived its clip's disposition can still be toggled off.
    notifier().updateClipThumbnails({{QStringLiteral("a"), std::nullopt}});
    notifier().refreshClipFacts({clip(QStringLiteral("a"), QStringLiteral("recoverable"))});
    // The last check also proves that the two updates above kept the selection. If either had
    // dropped "a", this toggle would have added it and the set would not be empty.
    notifier().toggleClipSelection(QStringLiteral("a"));
    EXPECT_TRUE(current().selectedClipIds.isEmpty());
}

TEST_F(AppStateNotifierTest, RefreshClipFactsWithNothingChangesNothing) {
    // A refresh updates clips already listed and never adds one, so facts for "a" are ignored
    // while the list is empty.
    notifier().refreshClipFacts({clip(QStringLiteral("a"))});
    EXPECT_TRUE(current().recoveredClips.isEmpty());
    notifier().setRecoveredClips({clip(QStringLiteral("a"))});
    notifier().toggleClipSelection(QStringLiteral("a"));
    const int before = publications;
    // An empty refresh returns without publishing, which spares listeners a rebuild for nothing.
    notifier().refreshClipFacts({});
    EXPECT_EQ(publications, before);
    EXPECT_EQ(current().selectedClipIds, QSet<QString>{QStringLiteral("a")});

    // A refresh that turns a selected clip pending must also remove it from the selection, just as
    // replacing the whole list does.
    notifier().refreshClipFacts({clip(QStringLiteral("a"), QStringLiteral("pending"))});
    EXPECT_TRUE(current().selectedClipIds.isEmpty());
    EXPECT_EQ(current().recoveredClips[0].resultDisposition, QStringLiteral("pending"));
}

TEST_F(AppStateNotifierTest, BackgroundReloadMergesDuringARunAndReplacesOtherwise) {
    RecoveredClip withThumb = clip(QStringLiteral("a"));
    withThumb.thumbnailData = QByteArray("jpg");
    notifier().startProcessing(0, QStringLiteral("x"));
    notifier().setRecoveredClips({withThumb, clip(QStringLiteral("b"))});
    // The reload names only "a" and carries no picture. During the run it must change the
    // disposition of "a", keep its picture and keep "b"; replacing the list here would lose both.
    notifier().applyBackgroundReload({clip(QStringLiteral("a"), QStringLiteral("pending"))});
    auto clips = current().recoveredClips;
    ASSERT_EQ(clips.size(), 2) << "during a run only facts are merged";
    EXPECT_EQ(clips[0].thumbnailData, QByteArray("jpg"));
    EXPECT_EQ(clips[0].resultDisposition, QStringLiteral("pending"));

    notifier().finishProcessing();
    // Once the run has finished the reload is taken as the full list, so "a" and "b" disappear and
    // only "c" remains.
    notifier().applyBackgroundReload({clip(QStringLiteral("c"))});
    clips = current().recoveredClips;
    ASSERT_EQ(clips.size(), 1);
    EXPECT_EQ(clips[0].id, QStringLiteral("c"));
}

TEST_F(AppStateNotifierTest, ThumbnailUpdates) {
    RecoveredClip a = clip(QStringLiteral("a"));
    a.thumbnailData = QByteArray("old");
    notifier().setRecoveredClips({a, clip(QStringLiteral("b")), clip(QStringLiteral("c"))});
    const int before = publications;
    notifier().updateClipThumbnails({});
    EXPECT_EQ(publications, before);
    // A missing value means the thumbnail could not be made: the clip is marked as failed but
    // keeps the picture it had. Bytes set the picture and leave the failed mark off, and "c",
    // which is not in the map, stays untouched.
    notifier().updateClipThumbnails(
        {{QStringLiteral("a"), std::nullopt}, {QStringLiteral("b"), QByteArray("new")}});
    const auto clips = current().recoveredClips;
    EXPECT_TRUE(clips[0].thumbnailFailed);
    EXPECT_EQ(clips[0].thumbnailData, QByteArray("old"));
    EXPECT_EQ(clips[1].thumbnailData, QByteArray("new"));
    EXPECT_FALSE(clips[1].thumbnailFailed);
    EXPECT_FALSE(clips[2].thumbnailData);
}

// A chunk makes new clips of its rows only: the previous state keeps its pictures, the other rows stay
// the very same clips.
TEST_F(AppStateNotifierTest, AThumbnailChunkReplacesOnlyItsOwnRows) {
    notifier().setRecoveredClips(
        {clip(QStringLiteral("a")), clip(QStringLiteral("b")), clip(QStringLiteral("c"))});
    // Holding the earlier list keeps its clips alive, so the address comparisons below compare
    // live objects and cannot match by reuse of freed memory.
    const ClipList before = current().recoveredClips;
    notifier().updateClipThumbnails({{QStringLiteral("b"), QByteArray("new")}});
    const ClipList after = current().recoveredClips;
    ASSERT_EQ(after.size(), 3);
    // The list is a new one, yet the addresses of rows 0 and 2 are unchanged. The clips are
    // therefore shared one by one, and an update costs a new clip only for the rows in its chunk.
    EXPECT_FALSE(after.isSharedWith(before));
    EXPECT_EQ(after[1].thumbnailData, QByteArray("new"));
    EXPECT_FALSE(before[1].thumbnailData) << "the earlier state's clip is untouched";
    EXPECT_EQ(&after[0], &before[0]);
    EXPECT_EQ(&after[2], &before[2]);
    EXPECT_FALSE(after[0].thumbnailData);
    EXPECT_FALSE(after[2].thumbnailData);

    notifier().updateClipThumbnails({{QStringLiteral("c"), std::nullopt}});
    EXPECT_EQ(current().recoveredClips[1].thumbnailData, QByteArray("new")) << "an earlier chunk's row stays";
    EXPECT_TRUE(current().recoveredClips[2].thumbnailFailed);
    EXPECT_FALSE(after[2].thumbnailFailed);
    // The two calls to current() return separate copies of the state. The pointers are equal
    // because both copies refer to the same clip object.
    EXPECT_EQ(current().clipById(QStringLiteral("c")), &current().recoveredClips[2]);
}

// Progress is kept within 0 to 1: 1.5 is stored as 1.0 and -0.2 as 0.0. The message is stored even
// when the number had to be limited.
TEST_F(AppStateNotifierTest, LoadingProgressIsClamped) {
    notifier().updateLoadingProgress(QStringLiteral("Reading"), 1.5);
    EXPECT_EQ(current().loadingProgress, 1.0);
    EXPECT_EQ(current().loadingMessage, QStringLiteral("Reading"));
    notifier().updateLoadingProgress(QStringLiteral("Reading"), -0.2);
    EXPECT_EQ(current().loadingProgress, 0.0);
}

TEST_F(AppStateNotifierTest, ScanSourceInUseOnlyFromCurrentWork) {
    notifier().openProject(project(QStringLiteral("p")));
    const qint64 visit = notifier().sessionGeneration();
    // Either mismatch alone is enough to reject a report: first an old generation with the right
    // id, then the right generation with another project's id.
    notifier().setScanSourceInUse(visit - 1, QStringLiteral("p"), true, DriveHolder::otherApp);
    notifier().setScanSourceInUse(visit, QStringLiteral("q"), true, DriveHolder::otherApp);
    EXPECT_FALSE(current().scanSourceInUse);
    notifier().setScanSourceInUse(visit, QStringLiteral("p"), true, DriveHolder::windows);
    EXPECT_TRUE(current().scanSourceInUse);
    EXPECT_EQ(current().scanSourceHolder, DriveHolder::windows);
    // When the source is no longer in use the holder passed in is ignored and becomes nobody, so
    // the state cannot name a holder for a free drive.
    notifier().setScanSourceInUse(visit, QStringLiteral("p"), false, DriveHolder::windows);
    EXPECT_EQ(current().scanSourceHolder, DriveHolder::nobody);
}

TEST_F(AppStateNotifierTest, SetErrorIsLoggedAtErrorLevelAndStored) {
    notifier().setError(QStringLiteral("Disk image file not found: /x.img"));
    EXPECT_EQ(logged, std::vector<QString>{QStringLiteral("error:Disk image file not found: /x.img")});
    EXPECT_EQ(current().errorMessage, QStringLiteral("Disk image file not found: /x.img"));
    notifier().openProject(project(QStringLiteral("p")));
    EXPECT_EQ(current().errorMessage, QStringLiteral("Disk image file not found: /x.img"))
        << "survives opening";
    notifier().clearError();
    EXPECT_FALSE(current().errorMessage);
    // Clearing the error writes no log line, so the count is still the one from setError.
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(AppStateNotifierTest, SetErrorSurvivesAFailingLogSink) {
    // With no co_return or co_await in its body this lambda is a plain function, so the exception
    // leaves the call itself before any task exists.
    DiagnosticLog::sink = [](QString, QString) -> QCoro::Task<void> {
        throw std::runtime_error("sink down");
    };
    notifier().setError(QStringLiteral("a"));
    // This one is a coroutine, so the exception is stored in the returned task instead of being
    // thrown at the caller. Together the two sinks cover both ways logging can fail, and neither
    // may stop setError from storing the message.
    DiagnosticLog::sink = [](QString, QString) -> QCoro::Task<void> {
        co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
        throw std::runtime_error("async failure");
    };
    notifier().setError(QStringLiteral("b"));
    EXPECT_EQ(current().errorMessage, QStringLiteral("b"));
}

TEST_F(AppStateNotifierTest, ActivityFeedAddsOnlyNewLinesWithinAPhase) {
    notifier().startProcessing(0, QStringLiteral("x"));
    notifier().updateProcessingState(phase(1, {QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(published(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    // The second report repeats A and B because each report carries its phase's recent lines, not
    // just the additions. Only C is new, so the feed grows by one line.
    notifier().updateProcessingState(
        phase(1, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(published(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    notifier().updateProcessingState(phase(2, {QStringLiteral("D")}));
    EXPECT_EQ(published(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                                        QStringLiteral("D")}));
    // D is absent from this report but stays in the feed, and A is skipped because phase 1 already
    // showed it. Lines are compared with the whole feed, not only with those of the current phase.
    notifier().updateProcessingState(phase(2, {QStringLiteral("A"), QStringLiteral("E")}));
    EXPECT_EQ(published(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                                        QStringLiteral("D"), QStringLiteral("E")}))
        << "a line already shown is never shown twice";
}

TEST_F(AppStateNotifierTest, PhaseKindAlsoSeparatesPhases) {
    notifier().updateProcessingState(phase(std::nullopt, {QStringLiteral("scan")}));
    // Neither report has a phase number, so the kind is the only thing that tells the phases
    // apart. The line of the first must survive the arrival of the second.
    notifier().updateProcessingState(
        phase(std::nullopt, {QStringLiteral("decrypt")}, ProcessingPhase::decryptingEncrypted));
    EXPECT_EQ(published(), (QStringList{QStringLiteral("scan"), QStringLiteral("decrypt")}));
}

TEST_F(AppStateNotifierTest, ActivityFeedKeepsTheLast24AndNeverAnEmptyLine) {
    QStringList thirty;
    for (int i = 0; i < 30; ++i) thirty << QStringLiteral("line %1").arg(i);
    thirty.insert(10, QString());
    notifier().updateProcessingState(phase(1, thirty));
    const QStringList shown = published();
    ASSERT_EQ(shown.size(), 24);
    EXPECT_EQ(shown.first(), QStringLiteral("line 6"));
    EXPECT_EQ(shown.last(), QStringLiteral("line 29"));
    EXPECT_FALSE(shown.contains(QString()));
}

TEST_F(AppStateNotifierTest, FinishedPhasesAndTheCurrentOneShareTheLimit) {
    QStringList first;
    for (int i = 0; i < 20; ++i) first << QStringLiteral("p1-%1").arg(i);
    notifier().updateProcessingState(phase(1, first));
    // Phase 1 left 20 lines and phase 2 adds 6, which makes 26. The limit of 24 covers both
    // together, so the two oldest, "p1-0" and "p1-1", fall out and "p1-2" becomes the first.
    notifier().updateProcessingState(
        phase(2, {QStringLiteral("p2-a"), QStringLiteral("p2-b"), QStringLiteral("p2-c"),
                  QStringLiteral("p2-d"), QStringLiteral("p2-e"), QStringLiteral("p2-f")}));
    const QStringList shown = published();
    ASSERT_EQ(shown.size(), 24);
    EXPECT_EQ(shown.first(), QStringLiteral("p1-2"));
    EXPECT_EQ(shown.last(), QStringLiteral("p2-f"));
}

TEST_F(AppStateNotifierTest, NewRunStartsAFreshFeed) {
    notifier().updateProcessingState(phase(1, {QStringLiteral("old")}));
    // Finishing keeps the last progress, so the old line could still be around when the next run
    // starts. Both runs also use phase number 1, so the phase alone cannot separate them; the new
    // run has to reset the feed.
    notifier().finishProcessing();
    notifier().startProcessing(0, QStringLiteral("again"));
    notifier().updateProcessingState(phase(1, {QStringLiteral("new")}));
    EXPECT_EQ(published(), QStringList{QStringLiteral("new")});
}

}  // namespace
