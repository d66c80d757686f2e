/*
 * Drives the clips grid, its detail, statistics and export dialogs with mouse and key events in a
 * shown window, with fake backends put behind the state providers. The fixture builds a fresh
 * provider scope and window for a test; the test opens a project, sends input and drains the event
 * loop before it reads the widgets. Slow work waits on completers that the test completes when it
 * wants the next step, while counters and a log record which backend calls came through. Where
 * opening a dialog returns a task, the test closes the dialog and then runs that task to its end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include "app_localizations.h"
#include "async/shared_future.h"
#include "models/clip_reasons.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/visit_cancellation.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/selection_export_flow.h"
#include "services/clips/clips_insights.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "test_images.h"
#include "theme/app_theme.h"
#include "utils/date_format.h"
#include "utils/format.h"
#include "widgets/about/settings_views.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/switch_button.h"
#include "widgets/export/mixed_export_progress_view.h"
#include "widgets/export/recovery_progress_dialog.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

using core_bridge::BatchRecoveryResult;
using testing_support::drainEvents;
using testing_support::settleDetachedWork;

namespace {

// A plain picture in 16:9, enough for a clip to count as having a thumbnail.
QByteArray jpeg(QColor color) { return testing_support::solidJpeg(color, QSize(160, 90)); }

// Makes a deleted, recoverable clip whose id, file name and time follow from n: 7 gives c7,
// 2024-05-01_10-07-00-front.mp4 and 10:07 UTC. n serves as the minute, so it must lie between 0
// and 59 for a valid time. A thumbnail is set; tests of the preview panel have to reset it.
RecoveredClip clip(int n) {
    RecoveredClip c;
    c.id = QStringLiteral("c%1").arg(n);
    c.filename = QStringLiteral("2024-05-01_10-%1-00-front.mp4").arg(n, 2, 10, QLatin1Char('0'));
    // Exactly 30 times 1024 times 1024 bytes, so one clip is shown as 30.0 MB and two together as
    // 60.0 MB, which the statistics tests count on.
    c.size = 31'457'280;
    c.diskOffset = 5'368'709'120;
    c.resultDisposition = QStringLiteral("recoverable");
    c.origin = QStringLiteral("deleted");
    c.cameraPosition = CameraPosition::front;
    c.factTime = QDateTime(QDate(2024, 5, 1), QTime(10, n), Qt::UTC);
    c.timeBasis = QStringLiteral("utc");
    // The last two reasons both speak of something missing, once in capitals and once in lower
    // case; the detail test depends on that difference.
    c.confidence =
        RecoveryConfidence{72,
                           {QStringLiteral("ftyp box present"), QStringLiteral("moov atom MISSING"),
                            QStringLiteral("mdat partly missing")}};
    c.thumbnailData = jpeg(Qt::darkCyan);
    return c;
}

// One window with the grid's state, a theme and a language.
class ClipViews : public ::testing::Test {
  protected:
    // The language and theme are set before the window exists, because widgets built later take
    // their texts and colours from these process-wide settings. The scope also comes before the
    // window, so widgets can find their providers.
    void SetUp() override {
        theme(QStringLiteral("en"), Brightness::light);
        scope = std::make_unique<state::ProviderScope>(fixtureOverrides());
        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        window->show();
        // Visibility checks, focus and grabbed pictures need a window that is really on the
        // screen, so a test does not start until it is.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The window goes first because its widgets use the scope's state; draining then runs
    // deletions and callbacks still queued, and after that the scope can go. Language and theme
    // outlive a test, so they are put back to English and light for the next one.
    void TearDown() override {
        window.reset();
        drainEvents();
        scope.reset();
        theme(QStringLiteral("en"), Brightness::light);
    }
    // The overrides a scope starts with. The fakes capture the fixture, so its gates, switches and
    // counters also work in a scope that a test builds itself. The visit's cancel callbacks do
    // nothing.
    std::vector<state::Override> fixtureOverrides() {
        return {visitCancellationProvider.overrideWithValue(
                    VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}}),
                playableSectionClientProvider.overrideWithValue(playableClient()),
                approximatePreviewBackendProvider.overrideWithValue(previewBackend())};
    }
    // Sets the language for texts and for dates, then the theme with its palette and style sheet.
    // These are settings of the whole process, so it has to be called before the widgets under
    // test are built.
    static void theme(const QString& locale, Brightness b) {
        AppLocalizations::setCurrentLocale(locale);
        date_format::setFormattingLocale(locale);
        AppTheme::setCurrent(AppTheme::forBrightness(b));
        qApp->setPalette(AppTheme::current().palette());
        qApp->setStyleSheet(AppTheme::current().styleSheet());
    }
    AppStateNotifier& appState() { return state::notifierOf(scope->container(), appStateProvider); }
    // Brings the state to a finished scan with clips c1 and c2, in the order a real visit has:
    // open, results, end of processing. Opening again, even with the same project, begins a new
    // visit.
    void openProject(ProjectSource source = ProjectSource::image) {
        appState().openProject(Project::create("p1", "Drive", "/images/drive.img", source));
        appState().setRecoveredClips({clip(1), clip(2)});
        appState().finishProcessing();
    }
    // Saves a picture of the window when the screenshot directory is set. Without it the function
    // returns before draining events, so a test must not rely on this call to let the interface
    // catch up.
    void save(const QString& name) {
        const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        drainEvents();
        window->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
    }

    // The playable-section analysis answers when the test releases it.
    PlayableSectionClient playableClient() {
        PlayableSectionClient c;
        // Counts the start and hands out a fixed handle, so begun tells whether an analysis was
        // reached at all.
        c.begin = [this](const Project&, const QString&) {
            ++begun;
            return QStringLiteral("h1");
        };
        // A coroutine lambda keeps its capture in the lambda object and not in the coroutine
        // frame, so the stored function must stay alive while the run is suspended at the gate.
        c.run = [this](QString) -> QCoro::Task<PlayableSectionResult> {
            // Once a test has completed the gate it stays open, so a later run with the same
            // fixture passes here without waiting.
            co_await playableGate.future();
            core_bridge::PlayableSection record;
            record.status = "partial";
            record.playableFrames = 120;
            record.intendedFrames = 300;
            record.durationTicks = 4004;
            // Read after the gate, so a test can change it until then. At 1000 the 4004 ticks are
            // 4.004 seconds; at 0 there is no length to compute.
            record.ticksPerSecond = ticksPerSecond;
            co_return playableSectionResultFrom(record);
        };
        // Records the request and nothing more. The gate stays shut, so a cancelled run goes on
        // until the test lets it end, as a core that needs time to stop would.
        c.cancel = [this](QString) -> QCoro::Task<void> {
            ++cancels;
            co_return;
        };
        return c;
    }
    // Keeps the setting in previewsOn and counts its reads, so a test can tell a cached setting
    // from one fetched again. A preview is answered at once with a picture.
    ApproximatePreviewBackend previewBackend() {
        ApproximatePreviewBackend b;
        b.isEnabled = [this]() -> QCoro::Task<bool> {
            ++settingReads;
            co_return previewsOn;
        };
        b.setEnabled = [this](bool on) -> QCoro::Task<bool> {
            previewsOn = on;
            co_return on;
        };
        b.generate = [](QString, QString, QString,
                        std::shared_ptr<PreviewCancellation>) -> QCoro::Task<ApproximatePreview> {
            co_return ApproximatePreview{jpeg(Qt::darkMagenta), false, 0.004};
        };
        return b;
    }
    // The overlay of that kind shown over the window, waiting for it up to waitMs.
    template <class T>
    T* openOverlay(int waitMs = 5000) {
        QDeadlineTimer deadline(waitMs);
        do {
            for (auto* d : window->findChildren<T*>())
                if (!d->isClosed() && d->isVisible()) return d;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } while (!deadline.hasExpired());
        return nullptr;
    }

    // Declared before the window, so that even without TearDown the window, whose widgets use the
    // scope, would be destroyed first.
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<QWidget> window;
    async::Completer<void> playableGate;
    qint64 ticksPerSecond = 1000;
    int begun = 0;
    int cancels = 0;
    bool previewsOn = false;
    int settingReads = 0;
};

// A batch of 20 whose core saved the first 2 clips as read, with zeros where the drive failed.
RecoveryProgressRun* partialRun() {
    QList<RecoveredClip> clips;
    QStringList ids;
    for (int i = 1; i <= 20; ++i) {
        clips << clip(i);
        ids << clips.last().id;
    }
    auto progress = std::make_shared<MixedExportProgress>(0, 20, ids);
    auto op = std::make_shared<ExportOperation>(
        "export-p1-2", [](const QString&) {}, [](const QString&) {}, [](const QString&) {});
    BatchExport batch = [](QList<RecoveredClip> list, QString, QString, std::function<bool()> cancelled,
                           std::function<void(const ExportOutcomes&)> outcomes,
                           std::function<void(qint64, qint64)> onProgress,
                           std::shared_ptr<ExportOperation> operation, QString, QStringList) {
        return runChunkedRecovery(
            list, cancelled, outcomes, onProgress, operation,
            [](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
                BatchRecoveryResult r;
                r.saved = chunk.size();
                // The row count is taken before the append, so the first two rows of a chunk are
                // marked partial and the rest published. The 20 clips make one chunk, giving 2
                // partial and 18 whole; with more clips a second chunk would add two partial ones.
                for (const auto& c : chunk)
                    r.rows.append({std::nullopt, c.id, c.filename,
                                   r.rows.size() < 2 ? QStringLiteral("authentic_partial")
                                                     : QStringLiteral("published")});
                co_return r;
            });
    };
    return new RecoveryProgressRun(
        {clips, progress, "/images/drive.img", "/home/user/Exports", "p1", op, [] { return true; }, {}},
        batch, {}, nullptr);
}

// A recovery dialog over the window whose batch the test drives chunk by chunk.
struct GatedRun {
    // Chunk number k waits at gates[k]. A fifth chunk would make at() throw, so with 20 clips to a
    // chunk make() can take at most 80 plain clips. The callbacks capture this object, which
    // therefore has to outlive the run.
    std::vector<async::Completer<void>> gates{4};
    // Counts chunks that have begun, including one still waiting at its gate, and is at the same
    // time the index of the next gate.
    int started = 0;
    QStringList log;
    std::shared_ptr<MixedExportProgress> progress;
    // Builds the run for plain clips c1 and up, after encryptedSaved encrypted clips that count as
    // already done. The operation's callbacks and the wait for the drive write to one log, so a
    // test can check their order.
    RecoveryProgressRun* make(int plain, int encryptedSaved) {
        QList<RecoveredClip> clips;
        QStringList ids;
        for (int i = 1; i <= plain; ++i) {
            clips << clip(i);
            ids << clips.last().id;
        }
        progress = std::make_shared<MixedExportProgress>(encryptedSaved, plain, ids);
        // The encrypted part is reported as finished before the plain part starts, so with 3 and
        // 45 the overall figure begins at 3 of 48.
        progress->updateEncrypted({encryptedSaved, 0, 0});
        auto op = std::make_shared<ExportOperation>(
            "export-p1-1", [this](const QString&) { log << "begin"; },
            [this](const QString&) { log << "cancel"; }, [this](const QString&) { log << "end"; });
        BatchExport batch = [this](QList<RecoveredClip> list, QString, QString,
                                   std::function<bool()> cancelled,
                                   std::function<void(const ExportOutcomes&)> outcomes,
                                   std::function<void(qint64, qint64)> onProgress,
                                   std::shared_ptr<ExportOperation> operation, QString, QStringList) {
            return runChunkedRecovery(
                list, cancelled, outcomes, onProgress, operation,
                [this](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
                    // The counter moves before the wait, so started tells the test that a chunk
                    // was entered even while its gate is shut.
                    co_await gates.at(size_t(started++)).future();
                    BatchRecoveryResult r;
                    // The last clip of a chunk fails and the others are saved: 20 give 19 and 1. A
                    // chunk must hold at least one clip, or the count would be -1 and last() would
                    // have nothing to return.
                    r.saved = chunk.size() - 1;
                    r.failed = 1;
                    // The words before the colon are what the dialog turns into its message for a
                    // clip known to be unrecoverable; the rest is not shown.
                    r.failures.append({{}, chunk.last().filename, "known_unrecoverable: x"});
                    co_return r;
                });
        };
        return new RecoveryProgressRun(
            {clips, progress, "/images/drive.img", "/home/user/Exports", "p1", op, [] { return true; }, {}},
            batch, [this](QString) { log << "driveWait"; }, nullptr);
    }
};

TEST_F(ClipViews, KeysChoiceAnswersByItsButtonsAndNothingOnEscape) {
    const auto& m = AppLocalizations::of();
    struct Case {
        QString button;
        std::optional<QString> expected;
    } cases[] = {{"selectedKeys_local", QStringLiteral("local")},
                 {"selectedKeys_login", QStringLiteral("login")},
                 {"selectedKeysCancel", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) {
        // The question is started but not awaited, because its answer depends on the click below.
        // It is read with runToEnd once the dialog has gone.
        async::SharedFuture<std::optional<QString>> answer(selection_export::chooseKeys(window.get(), 4, 2));
        drainEvents();
        const auto overlays = OverlayDialog::openOverlays(window.get());
        // Exactly one overlay must be there: none would mean the question did not open, and two
        // that the last round left its dialog behind.
        ASSERT_EQ(overlays.size(), 1);
        OverlayDialog* dialog = overlays.first();
        EXPECT_EQ(dialog->titleLabel()->text(), m.selectedKeysTitle());
        if (c.button == QLatin1String("selectedKeys_local")) save("keys_choice_en_light");
        // An empty button name stands for the Escape key. It must give the same empty answer as
        // the cancel button, and not a default choice of keys.
        if (c.button.isEmpty()) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            auto* button = dialog->findChild<QPushButton*>(c.button);
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        drainEvents();
        EXPECT_EQ(testing_support::runToEnd(answer.get()), c.expected) << c.button.toStdString();
        EXPECT_TRUE(OverlayDialog::openOverlays(window.get()).isEmpty());
    }
}

TEST_F(ClipViews, ExportDialogShowsProgressCancelsByEscapeAndClosesWithDone) {
    openProject();
    GatedRun gated;
    // 45 plain clips run as chunks of 20, 20 and 5, after 3 encrypted clips already saved. Until
    // the first gate opens the plain count is 0 of 45.
    auto* dialog = new RecoveryProgressDialog(window.get(), gated.make(45, 3));
    dialog->open();
    drainEvents();
    const auto& m = AppLocalizations::of();
    EXPECT_EQ(dialog->heading()->text(), m.clipsGridRecoveringFiles());
    EXPECT_EQ(dialog->countLine()->text(), m.clipsGridProgressXofY(0, 45));
    EXPECT_EQ(dialog->progressView()->overallLabel()->text(), m.exportOverallProgress(3, 48, 3));
    // Ends the first chunk with 19 saved and 1 failed. The count line goes to 20 because it counts
    // clips dealt with, and the file line names clip 21, the first of the chunk now waiting.
    gated.gates[0].complete();
    drainEvents();
    EXPECT_EQ(dialog->countLine()->text(), m.clipsGridProgressXofY(20, 45));
    EXPECT_EQ(dialog->fileLine()->text(), m.clipsGridRecoveringFile("2024-05-01_10-21-00-front.mp4"));
    EXPECT_EQ(dialog->progressView()->plainCounts()->text(), m.exportOutcomeCounts(19, 1, 0));
    save("export_progress_en_light");
    // A click beside the dialog does not close it; Escape cancels.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(dialog->isClosed());
    QTest::keyClick(dialog, Qt::Key_Escape);
    // The operation is told to cancel before the wait for the drive is reported, and both happen
    // inside the key event, with no drain in between. The button is then off, so a second cancel
    // cannot follow.
    EXPECT_EQ(gated.log, (QStringList{"begin", "cancel", "driveWait"}));
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    // A cancel does not cut the running chunk short. It ends with its own 19 saved and 1 failed,
    // which makes 38 and 2 in total, and the last 5 clips are not begun.
    gated.gates[1].complete();
    drainEvents();
    ASSERT_TRUE(dialog->run()->completed());
    EXPECT_EQ(gated.started, 2) << "no chunk after the cancel";
    // Stopped with clips saved: finished with issues, what was kept and left, and no green success line.
    EXPECT_EQ(dialog->heading()->text(), m.selectedExportIssuesTitle());
    EXPECT_FALSE(dialog->successLine()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->stoppedText()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->stoppedText()->text(),
              m.exportStoppedPending() + "\n\n" + m.exportOutcomeCounts(38, 2, 0));
    EXPECT_EQ(dialog->failLine()->text(), m.clipsGridFailCount(2));
    EXPECT_TRUE(dialog->errorText()->isVisibleTo(dialog));
    // Of the two failures the first one is named: clip 20, the last of the first chunk.
    EXPECT_EQ(dialog->errorText()->text(),
              m.clipsGridSaveError("2024-05-01_10-20-00-front.mp4", m.exportKnownUnrecoverable()));
    EXPECT_TRUE(dialog->savedToLine()->isVisibleTo(dialog));
    // The operation is ended after everything else, also when the run was cancelled.
    EXPECT_EQ(gated.log.last(), "end");
    save("export_done_en_light");
    // Draining may delete the closed dialog. The guarded pointer turns null then, so deleted and
    // closed are both accepted and freed memory is not read.
    QPointer<RecoveryProgressDialog> alive(dialog);
    QTest::keyClick(dialog, Qt::Key_Return);
    drainEvents();
    EXPECT_TRUE(!alive || alive->isClosed());
}

TEST_F(ClipViews, DetailDialogShowsFactsConfidenceAndReasons) {
    openProject();
    RecoveredClip c = clip(3);
    c.videoWidth = 1448;
    c.videoHeight = 938;
    c.durationMs = 61'000;
    c.sourcePath = QStringLiteral("SavedClips/2024-05-01_10-05-12");
    c.nameSource = QStringLiteral("deleted_directory_match");
    // The task stays unfinished while the dialog is open. It is kept so that the test can wait for
    // it after Escape; leaving earlier would end the test with the dialog's work still going.
    auto task = showClipDetail(window.get(), c, appState().state().selectedProject);
    auto* dialog = openOverlay<ClipDetailDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->previewPanel(), nullptr) << "a clip with a picture shows the picture";
    ASSERT_NE(dialog->reasonsToggle(), nullptr);
    // The reasons start folded, and a click on the toggle is needed before the list counts as
    // visible.
    EXPECT_FALSE(dialog->reasonsList()->isVisible());
    QTest::mouseClick(dialog->reasonsToggle(), Qt::LeftButton);
    EXPECT_TRUE(dialog->reasonsList()->isVisible());
    // The list holds icon labels and text labels alike. Only icons carry the missing property, so
    // the validity test picks them out, and their order is that of the reasons.
    QList<bool> missing;
    for (auto* icon : dialog->reasonsList()->findChildren<QLabel*>())
        if (icon->property("missing").isValid()) missing << icon->property("missing").toBool();
    EXPECT_EQ(missing, (QList<bool>{false, true, false})) << "only upper-case MISSING is a missing part";
    const auto& m = AppLocalizations::of();
    // Facts are compared by accessible name, where the label and its value stand together as a
    // screen reader would read them. 61,000 ms must read 1:01.
    QStringList shown;
    for (auto* label : dialog->findChildren<QLabel*>()) shown << label->accessibleName();
    EXPECT_TRUE(shown.contains(m.clipDetailResolution() + ": 1448 x 938"));
    EXPECT_TRUE(shown.contains(m.clipDetailDuration() + ": 1:01"));
    EXPECT_TRUE(shown.contains(m.clipDetailNameSource() + ": " + m.clipDeletedNameMatchTooltip()));
    save("detail_en_light");
    QTest::keyClick(dialog, Qt::Key_Escape);
    testing_support::runToEnd(std::move(task));
}

// The confidence and its reasons tell one story: a clip whose reasons say bytes cannot be read or a check was
// stopped is never "Excellent ... appears intact", a reason that says something failed never has the check
// mark, a lower score has a reason that says why, and the reasons are in the window's language.
TEST_F(ClipViews, DetailConfidenceFollowsItsReasonsInTheWindowsLanguage) {
    openProject();
    struct Case {
        QString name;
        int score;
        QStringList reasons;
        QString description;
        // Per reason: 0 passed (check mark), 1 a note, 2 a problem.
        QList<int> tones;
        // Taken by the cases that do not name an assessment of their own. Here it decides the
        // wording next to the score, together with the reasons.
        QString assessment = QStringLiteral("partial");
        // When left empty, the text in description is expected under German as well.
        QString germanDescription = {};
    } cases[] = {
        {"live clip with unreadable bytes",
         97,
         {"Live file in the drive's folders (RecentClips)",
          "Video structure verified: H.264, 1280x960, 60.0 s",
          "Video units of 96 of 2,160 frames checked; frames not decoded",
          "32 KiB at 12.3 MB cannot be read from the drive"},
         "Partial (60%)",
         {0, 0, 1, 2}},
        // Stored by the core as not proven yet: neither intact nor damaged.
        {"check stopped by a cancel",
         90,
         {"Deleted directory entry matched to the clip data at its first cluster",
          "Clusters contiguous from the first cluster", "Video structure verified: H.264, 1280x960, 60.0 s",
          "Frames not all decoded: the check was stopped before it finished this clip"},
         "Assessment pending",
         {0, 0, 0, 1},
         "pending",
         "Prüfung ausstehend"},
        {"check out of time",
         90,
         {"Deleted directory entry matched to the clip data at its first cluster",
          "Clusters contiguous from the first cluster", "Video structure verified: H.264, 1280x960, 60.0 s",
          "Frames not yet proven: not checked: the check ran out of time"},
         "Assessment pending",
         {0, 0, 0, 1},
         "pending",
         "Prüfung ausstehend"},
        {"deleted clip whose header cannot be read",
         10,
         {"Deleted directory entry names the clip at its first cluster",
          "Clusters contiguous from the first cluster",
          "The clip's header cannot be read from the drive: its video cannot be checked",
          "4 KiB at 0 bytes cannot be read from the drive"},
         "Cannot Recover",
         {1, 0, 2, 2},
         "content_failure"},
        {"fragmented clip",
         80,
         {"Deleted directory entry matched to the clip data at its first cluster",
          "Reassembled from 3 runs of free clusters around other data; its movie index places every frame",
          "Video structure verified: H.264, 1280x960, 60.0 s",
          "Framing of all 108 frames read; the 19 frames that could hide a cluster of other data parsed to "
          "the "
          "end of their slices, the 4 others decoded without error"},
         "Good (80%)",
         {0, 1, 0, 0}},
    };
    // The whole table runs in both languages, and the theme call comes before a dialog is built
    // because the texts are taken at that time.
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        theme(locale, Brightness::light);
        const auto& m = AppLocalizations::of();
        for (const Case& c : cases) {
            // Names the language and the case in a failure, since the checks below are shared by
            // ten rounds.
            SCOPED_TRACE((locale + " " + c.name).toStdString());
            RecoveredClip shown = clip(7);
            shown.confidence = RecoveryConfidence{c.score, c.reasons};
            shown.assessment = c.assessment;
            auto task = showClipDetail(window.get(), shown, appState().state().selectedProject);
            auto* detail = openOverlay<ClipDetailDialog>();
            ASSERT_NE(detail, nullptr);
            auto* description = detail->findChild<QLabel*>("clipDetailConfidence");
            ASSERT_NE(description, nullptr);
            EXPECT_EQ(description->text(), locale == QLatin1String("de") && !c.germanDescription.isEmpty()
                                               ? c.germanDescription
                                               : c.description);
            auto* sentence = detail->findChild<QLabel*>("clipDetailConfidenceSentence");
            ASSERT_NE(sentence, nullptr);
            // A problem among the reasons, or a check not finished, rules out the sentence that
            // praises the clip, however high the score: the unreadable live clip has 97.
            if (c.tones.contains(2) || c.assessment == QLatin1String("pending")) {
                EXPECT_FALSE(sentence->text().contains("appears intact"));
            }
            auto* bar = detail->findChild<QProgressBar*>("clipDetailConfidenceBar");
            ASSERT_NE(bar, nullptr);
            if (c.assessment == QLatin1String("pending")) {
                EXPECT_EQ(bar->value(), 0) << "a clip not proven yet shows no score, not even as a bar";
            } else {
                // The bar follows the shown score and not the stored one. The two can differ: the
                // first case stores 97 while its description says 60%. The clamp mirrors the bar's
                // range of 0 to 100.
                EXPECT_EQ(bar->value(), std::clamp(shown.confidence->shownScore(), 0, 100));
            }
            if (c.assessment == QLatin1String("pending")) {
                EXPECT_FALSE(sentence->text().contains("missing")) << "not proven is not damaged";
                EXPECT_TRUE(sentence->text().startsWith("Not yet proven")) << sentence->text().toStdString();
            }
            QTest::mouseClick(detail->reasonsToggle(), Qt::LeftButton);
            QList<int> tones;
            // The icons are told from the texts by their reasonTone property; the order of the
            // list makes a tone line up with the reason it belongs to.
            for (auto* icon : detail->reasonsList()->findChildren<QLabel*>())
                if (icon->property("reasonTone").isValid()) tones << icon->property("reasonTone").toInt();
            EXPECT_EQ(tones, c.tones);
            QStringList texts;
            for (auto* text : detail->reasonsList()->findChildren<QLabel*>("clipDetailReason"))
                texts << text->text();
            ASSERT_EQ(texts.size(), c.reasons.size());
            for (qsizetype i = 0; i < texts.size(); ++i) {
                // The expected text comes from the same translation the dialog uses, so this
                // proves that it is applied.
                EXPECT_EQ(texts[i], localizedReason(m, c.reasons[i]));
                // A reason the translation does not recognise would still pass the comparison
                // above, being unchanged on both sides. Requiring a difference from the English
                // source catches that.
                if (locale == QLatin1String("de")) {
                    EXPECT_NE(texts[i], c.reasons[i]) << "the core's English";
                }
            }
            if (locale == QLatin1String("en") && c.name == QLatin1String("fragmented clip"))
                save("detail_fragmented_en_light");
            if (c.name == QLatin1String("live clip with unreadable bytes"))
                save("detail_unreadable_" + locale + "_light");
            if (c.name == QLatin1String("check stopped by a cancel"))
                save("detail_pending_" + locale + "_light");
            // Closed before the next round, so that openOverlay cannot find this dialog in place
            // of the new one.
            QTest::keyClick(detail, Qt::Key_Escape);
            drainEvents();
        }
    }
}

// An export whose core saved clips with zeros where the drive failed says so apart from the whole ones.
TEST_F(ClipViews, ExportDialogCountsClipsSavedWithUnreadablePartsApart) {
    openProject();
    auto* dialog = new RecoveryProgressDialog(window.get(), partialRun());
    dialog->open();
    drainEvents();
    // The fake batch has no gate, so one drain must be enough for the run to have finished; the
    // texts below are the final ones.
    ASSERT_TRUE(dialog->run()->completed());
    const auto& m = AppLocalizations::of();
    EXPECT_EQ(dialog->heading()->text(), m.selectedExportIssuesTitle());
    // The 20 saved clips are split: 18 whole ones in the success line and 2 with unreadable parts
    // in a line of their own. Counting the partial ones in both places would claim 20 whole clips.
    EXPECT_EQ(dialog->successLine()->text(), m.clipsGridSuccessCount(18));
    EXPECT_TRUE(dialog->partialLine()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->partialLine()->text(), m.exportPartialSavedNotice(2));
    // Nothing was cancelled, so the issues in the heading come from the partial clips alone and
    // the text for a stopped export must stay hidden.
    EXPECT_FALSE(dialog->stoppedText()->isVisibleTo(dialog));
    save("export_partial_en_light");
    QTest::keyClick(dialog, Qt::Key_Return);
    drainEvents();
}

// A double click as the window system delivers it (press, release, press with its double click, release)
// opens the clip's details and leaves the selection as it was: also when the event loop was busy past the
// double-click interval, so that the first tap ran before the second press was seen.
TEST_F(ClipViews, ADoubleClickFromTheWindowSystemOpensDetailsWithoutSelecting) {
    openProject();
    auto* grid = new ClipsGridScreen(window.get());
    grid->setGeometry(window->rect());
    grid->show();
    drainEvents();
    QListView* view = grid->view();
    // Looked up by id, because the rows also contain event headers and a clip's position among the
    // clips is not its row.
    auto rowOf = [&](const QString& id) { return grid->model()->rowOfClip(id); };
    const QString id = QStringLiteral("c1");
    ASSERT_GE(rowOf(id), 0);
    // The centre of the card in the window's coordinates, since the events below go to the native
    // window and Qt finds the widget under the point itself.
    const QPoint at =
        view->viewport()->mapTo(window.get(), view->visualRect(view->model()->index(rowOf(id), 0)).center());
    // The window system's own clock: the events' time stamps.
    ulong now = 1'000'000;
    // Feeds a raw mouse event into Qt as the platform would. Qt makes the double click itself from
    // the time stamps: with 40 added after an event, the two presses lie 80 ms apart, well within
    // the usual interval. The test therefore does not send a double-click event of its own.
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        qt_handleMouseEvent(window->windowHandle(), at, window->mapToGlobal(at), buttons, Qt::LeftButton,
                            type, {}, int(now));
        now += 40;
        QCoreApplication::processEvents();
    };
    struct Case {
        QString name;
        bool busy;
    } cases[] = {{"prompt", false}, {"busy event loop", true}};
    for (const Case& c : cases) {
        // Both starting selections are tried, because a single tap changes the selection: undoing
        // it must restore the clip when it was selected and leave it out when it was not.
        for (const QSet<QString>& before : {QSet<QString>{}, QSet<QString>{id}}) {
            SCOPED_TRACE(c.name.toStdString() + (before.isEmpty() ? " unselected" : " selected"));
            appState().setRecoveredClips({clip(1), clip(2)});
            appState().selectClips(before);
            drainEvents();
            send(QEvent::MouseButtonPress, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, Qt::NoButton);
            // Lets the delayed first tap take effect, so the selection has already changed when
            // the second press arrives. The time stamps do not follow the real wait, so Qt still
            // sees a double click and the grid has to take the tap back.
            if (c.busy)
                while (grid->tapPending()) QTest::qWait(10);
            send(QEvent::MouseButtonPress, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, Qt::NoButton);
            auto* detail = openOverlay<ClipDetailDialog>();
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(detail->clip().id, id);
            while (grid->tapPending()) QTest::qWait(10);
            drainEvents();
            // Compared after pending taps have run, since a tap that acted late would otherwise
            // change the selection after the check.
            EXPECT_EQ(appState().state().selectedClipIds, before)
                << "opening a clip leaves the selection alone";
            QTest::keyClick(detail, Qt::Key_Escape);
            drainEvents();
            // Moves the simulated clock on by 5 seconds, so the first press of the next round is
            // not paired with the last one of this round.
            now += 5'000;
        }
    }
}

TEST_F(ClipViews, PlayableSectionWithoutTimeBaseAndCancel) {
    openProject();
    // Set before the gate opens, because the fake reads it when it builds the result.
    ticksPerSecond = 0;
    auto task = showClipDetail(window.get(), clip(4), appState().state().selectedProject);
    auto* detail = openOverlay<ClipDetailDialog>();
    ASSERT_NE(detail, nullptr);
    ASSERT_NE(detail->playableButton(), nullptr);
    QTest::mouseClick(detail->playableButton(), Qt::LeftButton);
    auto* dialog = openOverlay<PlayableSectionDialog>();
    ASSERT_NE(dialog, nullptr);
    const auto& m = AppLocalizations::of();
    EXPECT_EQ(dialog->statusText()->text(), m.playableSectionWorking());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isClosed()) << "Escape does not close a running analysis";
    // While the analysis runs this one button cancels; afterwards it closes the dialog, as its
    // changed text shows further down.
    QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
    drainEvents();
    // One cancel reaches the backend, and the button is off while the run is still ending, so the
    // request cannot be sent twice.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(dialog->actionButton()->isEnabled());
    // The run now delivers a complete result, though it was cancelled before. The dialog must stay
    // with its incomplete text and not show the late figures.
    playableGate.complete();
    drainEvents();
    EXPECT_EQ(dialog->statusText()->text(), m.playableSectionIncomplete())
        << "a result after a cancel is dropped";
    EXPECT_EQ(dialog->actionButton()->text(), m.commonClose());

    // Runs the same job without a dialog to see the result that was dropped above. The gate is
    // already open, so it ends at once. The clip id is that of clip(4).
    PlayableSectionJob direct(appState(), *appState().state().selectedProject, "c4", playableClient());
    testing_support::runToEnd(direct.run());
    ASSERT_TRUE(direct.result());
    EXPECT_EQ(playableSectionSummaryText(m, *direct.result()), QStringLiteral("120 of 300 frames"))
        << "frames without a time base have no measured length, not 0 s";
    // From the top down: the analysis dialog lies over the detail dialog, whose task ends only
    // after both are gone.
    QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
    QTest::keyClick(detail, Qt::Key_Escape);
    testing_support::runToEnd(std::move(task));
}

// An encrypted clip whose key is not at hand goes through the encrypted assessment before its analysis;
// a project closed meanwhile shows no analysis. A clip whose key is at hand goes straight to it.
TEST_F(ClipViews, PlayableSectionOfALockedClipRunsTheAssessmentFirst) {
    int assessments = 0;
    bool closeDuringAssessment = true;
    // The default scope is replaced before a project is opened. No widget has been built on it
    // yet, so it can be dropped while the window stays.
    scope.reset();
    scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
        visitCancellationProvider.overrideWithValue(
            VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}}),
        playableSectionClientProvider.overrideWithValue(playableClient()),
        approximatePreviewBackendProvider.overrideWithValue(previewBackend()),
        // The assessment's first step; closing the project there ends the visit under it.
        transientFekResetProvider.overrideWithValue(std::function<QCoro::Task<void>()>(
            [this, &assessments, &closeDuringAssessment]() -> QCoro::Task<void> {
                ++assessments;
                if (closeDuringAssessment) appState().closeProject();
                co_return;
            }))});
    // The locked clip comes first and loses its project on the way; the ready clip follows in a
    // project opened anew.
    for (const bool ready : {false, true}) {
        openProject();
        RecoveredClip encrypted = clip(6);
        encrypted.encrypted = true;
        // This flag alone separates the two rounds: both clips are encrypted, but when it is set
        // the key is there and the assessment is skipped.
        encrypted.decryptReady = ready;
        assessments = 0;
        auto task = showClipDetail(window.get(), encrypted, appState().state().selectedProject);
        auto* detail = openOverlay<ClipDetailDialog>();
        ASSERT_NE(detail, nullptr);
        ASSERT_NE(detail->playableButton(), nullptr);
        QTest::mouseClick(detail->playableButton(), Qt::LeftButton);
        // Where no dialog is expected the wait runs its full length before null comes back, so it
        // is kept to 300 ms. The 5 seconds for the other round are an upper limit that a found
        // dialog cuts short.
        auto* dialog = openOverlay<PlayableSectionDialog>(ready ? 5000 : 300);
        EXPECT_EQ(assessments, ready ? 0 : 1) << ready;
        EXPECT_EQ(dialog != nullptr, ready) << "no analysis once the project is closed";
        // The backend must not have been asked either: a missing dialog alone would not show that
        // an analysis was not started behind it.
        EXPECT_EQ(begun, ready ? 1 : 0);
        if (dialog) {
            // Reached in the second round alone, so the gate is completed once. The analysis has
            // to end first, since until then the button would cancel and not close.
            playableGate.complete();
            drainEvents();
            QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
        }
        QTest::keyClick(detail, Qt::Key_Escape);
        testing_support::runToEnd(std::move(task));
        // Cleared so the next round counts its own starts.
        begun = 0;
    }
}

// The preview panel belongs to the project visit. While it decodes it shows the spinner; closing the
// project cancels the decode and closes the detail dialog once the decode has ended. Closed while idle,
// the dialog closes after the frame.
TEST_F(ClipViews, ApproximatePreviewFollowsTheProjectVisit) {
    async::Completer<void> decoded;
    int cancelled = 0;
    ApproximatePreviewBackend backend = previewBackend();
    backend.generate = [&decoded, &cancelled](
                           QString, QString, QString,
                           std::shared_ptr<PreviewCancellation> token) -> QCoro::Task<ApproximatePreview> {
        // Tells the token what cancelling does. It counts the request but does not end the decode,
        // which leaves a gap between the cancel and the end that the test can look into.
        token->bind([&cancelled]() -> QCoro::Task<void> {
            ++cancelled;
            co_return;
        });
        co_await decoded.future();
        co_return ApproximatePreview{QByteArray(), false, 0};
    };
    // The setting has to be on, the project an image and the clip without a thumbnail, or the
    // dialog would have no panel at all.
    previewsOn = true;
    scope.reset();
    scope = std::make_unique<state::ProviderScope>(
        std::vector<state::Override>{visitCancellationProvider.overrideWithValue(VisitCancellation{
                                         [] {}, [](const QString&) {}, [](const QString&) {}}),
                                     playableSectionClientProvider.overrideWithValue(playableClient()),
                                     approximatePreviewBackendProvider.overrideWithValue(backend)});
    RecoveredClip damaged = clip(5);
    damaged.thumbnailData.reset();

    openProject();
    auto task = showClipDetail(window.get(), damaged, appState().state().selectedProject);
    auto* detail = openOverlay<ClipDetailDialog>();
    ASSERT_NE(detail, nullptr);
    ApproximatePreviewPanel* panel = detail->previewPanel();
    ASSERT_NE(panel, nullptr);
    // Opening the dialog does not start a decode; the spinner appears only after the button asks
    // for one.
    EXPECT_FALSE(panel->spinner()->isVisible());
    QTest::mouseClick(panel->showButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(panel->spinner()->isVisible());
    EXPECT_TRUE(panel->spinner()->isSpinning());
    EXPECT_EQ(panel->statusText()->text(), AppLocalizations::of().approxPreviewLoading());
    // The dialog may be deleted during a later drain. The guard is asked first in the checks
    // below, so detail is not used once it has gone.
    QPointer<ClipDetailDialog> open(detail);
    appState().closeProject();
    drainEvents();
    EXPECT_EQ(cancelled, 1) << "closing the project cancels the decode";
    ASSERT_FALSE(open.isNull());
    // Closing at once would take away the panel that the suspended decode still reports to, so the
    // dialog stays until the decode returns.
    EXPECT_FALSE(detail->isClosed()) << "the dialog waits for the decode to end";
    // Ends the cancelled decode with an empty picture. The dialog has been waiting for this and
    // closes during the drain that follows.
    decoded.complete();
    drainEvents();
    EXPECT_TRUE(open.isNull() || detail->isClosed());
    testing_support::runToEnd(std::move(task));

    openProject();
    // The second half opens the same clip but asks for no preview, so there is no decode to wait
    // for and the end of the visit closes the dialog directly.
    auto idle = showClipDetail(window.get(), damaged, appState().state().selectedProject);
    detail = openOverlay<ClipDetailDialog>();
    ASSERT_NE(detail, nullptr);
    open = detail;
    openProject();  // the same project opened again is another visit
    drainEvents();
    EXPECT_TRUE(open.isNull() || detail->isClosed());
    testing_support::runToEnd(std::move(idle));
}

TEST_F(ClipViews, ApproximatePreviewOnlyForImageProjectsWithTheSettingOn) {
    RecoveredClip damaged = clip(5);
    damaged.thumbnailData.reset();
    // One project source with the setting's state, and whether the dialog then has a preview
    // panel. Image with the setting on stands twice, so the switch is also followed when it goes
    // off and on again.
    struct Case {
        ProjectSource source;
        bool on;
        bool panel;
    } cases[] = {{ProjectSource::image, true, true},      {ProjectSource::image, false, false},
                 {ProjectSource::rawDevice, true, false}, {ProjectSource::mountedDrive, true, false},
                 {ProjectSource::image, true, true},      {ProjectSource::imageLive, true, false}};
    // The setting changes only through the switch; the dialog follows what the backend then holds.
    auto* settings = new ApproximatePreviewToggle(window.get());
    settings->show();
    // The switch is kept through all rounds, while the projects and detail dialogs change around
    // it.
    SwitchButton* toggle = settings->switchButton();
    for (const auto& c : cases) {
        openProject(c.source);
        drainEvents();
        // A switch that is off-limits would swallow the click below, and the case would then run
        // with the wrong setting.
        ASSERT_TRUE(toggle->isEnabled());
        // A click flips the switch, so it is sent only when the state differs from the one the
        // case needs.
        if (toggle->isChecked() != c.on) QTest::mouseClick(toggle, Qt::LeftButton);
        drainEvents();
        // The switch must be usable again, show the wanted state and have passed it to the
        // backend. Without all three the panel check below would say nothing.
        ASSERT_TRUE(toggle->isEnabled() && toggle->isChecked() == c.on && previewsOn == c.on) << c.on;
        // Taken after the switch has settled, so that the later comparison sees just the reads
        // caused by opening the dialog.
        const int readsBefore = settingReads;
        auto task = showClipDetail(window.get(), damaged, appState().state().selectedProject);
        auto* dialog = openOverlay<ClipDetailDialog>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->previewPanel() != nullptr, c.panel) << int(c.source) << c.on;
        EXPECT_EQ(settingReads, readsBefore)
            << "the dialog reads the setting already read, not the core again";
        if (auto* panel = dialog->previewPanel()) {
            QTest::mouseClick(panel->showButton(), Qt::LeftButton);
            drainEvents();
            EXPECT_EQ(panel->chip()->text(), AppLocalizations::of().approxPreviewLabel());
            // The fake reports 0.004, and the text is expected to say 1: a small value above zero
            // must not be shown as 0.
            EXPECT_EQ(panel->explanation()->text(), AppLocalizations::of().approxPreviewExplainer("1"));
            save("detail_preview_en_light");
        }
        QTest::keyClick(dialog, Qt::Key_Escape);
        testing_support::runToEnd(std::move(task));
    }
}

TEST_F(ClipViews, StatisticsGroupDigitsWithCommasInEveryLanguage) {
    QList<RecoveredClip> many;
    // The remainder by 50 keeps the minute valid, the id is replaced so that all 1234 differ, and
    // the seven source paths from ev0 to ev6 are what should be counted as seven events.
    for (int i = 0; i < 1234; ++i) {
        RecoveredClip c = clip(i % 50);
        c.id = QString::number(i);
        c.originalFilename = QStringLiteral("x.mp4");
        c.sourcePath = QStringLiteral("ev%1").arg(i % 7);
        many << c;
    }
    openProject();
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        theme(locale, Brightness::light);
        auto* dialog = new ScanStatsDialog(window.get(), many);
        dialog->open();
        // The size in the first row is 1234 times 30 MB, so 37,020 MB; divided by 1024 that is
        // 36.15, written as 36.2 GB.
        const auto rows = dialog->rows();
        const auto& m = AppLocalizations::of();
        ASSERT_GE(rows.size(), 3);
        // Sizes in the one format of the application: the same in every language.
        EXPECT_EQ(rows[0].second, m.statsClipsRecoveredValue("1,234", "36.2 GB"));
        // German would write 1.234. The comma must stay in both languages, as the count is
        // formatted outside the locale.
        EXPECT_EQ(rows[1], std::pair(m.statsFsRecovered(), QStringLiteral("1,234")));
        EXPECT_TRUE(rows.contains(std::pair(m.statsEventsIdentified(), m.statsEventsValue("7"))));
        dialog->done(OverlayDialog::accepted);
        drainEvents();
    }
    // Grouping repeats every three digits, and a number below one thousand gets no comma.
    EXPECT_EQ(formatGroupedInt(1234567), "1,234,567");
    EXPECT_EQ(formatGroupedInt(123), "123");
}

// The statistics header has its icon, title and a close button; the help marks show their text on hover,
// on keyboard focus and on a press.
TEST_F(ClipViews, StatisticsHeaderClosesAndHelpMarksShowTheirText) {
    // The classifier's stats answer (a failure, as for a project without stored results) comes once a
    // mark has the focus.
    async::Completer<void> statsGate;
    MlClassifierCore classifierCore;
    // Waits at the gate and then fails, so the test decides when the answer comes. It is held back
    // until a help mark has the focus.
    classifierCore.getStats = [&statsGate](QString) -> QCoro::Task<core_bridge::MlClassificationStats> {
        co_await statsGate.future();
        throw std::runtime_error("No stored results for project");
    };
    // Starts from the usual fakes and adds a classifier whose core is the one above, so the dialog
    // does not reach the real one.
    std::vector<state::Override> overrides = fixtureOverrides();
    overrides.push_back(mlClassifierProvider.overrideWith([&classifierCore](const QString& id) {
        return std::make_shared<MlClassifierNotifier>(id, classifierCore);
    }));
    scope.reset();
    scope = std::make_unique<state::ProviderScope>(std::move(overrides));
    openProject();
    QList<RecoveredClip> clips = {clip(1), clip(2)};
    // The repaired row needs at least one such clip. The row for clips without a file name is
    // there already, because clip() leaves originalFilename unset.
    clips[1].repaired = true;
    auto* dialog = new ScanStatsDialog(window.get(), clips);
    dialog->open();
    drainEvents();
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("scanStatsTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), AppLocalizations::of().statsRecoverySummary());
    const QList<QToolButton*> marks = dialog->findChildren<QToolButton*>(QStringLiteral("statHelp"));
    ASSERT_GE(marks.size(), 2) << "no-filename and repaired rows have help";
    for (QToolButton* mark : marks) {
        EXPECT_FALSE(mark->toolTip().isEmpty());
        EXPECT_FALSE(mark->testAttribute(Qt::WA_TransparentForMouseEvents)) << "hover reaches it";
        EXPECT_TRUE(mark->focusPolicy() & Qt::TabFocus);
    }
    // Keyboard focus is given only to widgets in the active window, so without this step
    // hasFocus() below could be false for reasons outside the dialog.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The focus is given with the reason the Tab key would have, as the tooltip is meant for
    // people who move by keyboard.
    marks.first()->setFocus(Qt::TabFocusReason);
    drainEvents();
    ASSERT_TRUE(marks.first()->hasFocus());
    // That answer changes no figure shown: the focused mark stays.
    QPointer<QToolButton> focused(marks.first());
    // The order matters: focus first, then the late answer. If the answer rebuilt the rows, the
    // focused button would be deleted and the guarded pointer would be null.
    statsGate.complete();
    // The stats request is not awaited by the dialog's caller, so a plain drain may not be enough
    // for its failure to have been handled.
    settleDetachedWork();
    ASSERT_TRUE(focused) << "the rows were rebuilt under the focus";
    EXPECT_TRUE(focused->hasFocus());
    // The tooltip can appear with a delay, so it is waited for with a limit of 2 seconds and then
    // compared with the mark's own text.
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000));
    EXPECT_EQ(QToolTip::text(), marks.first()->toolTip());
    // There is one tooltip for the whole application; left open it could lie over the close button
    // or be taken for another one later.
    QToolTip::hideText();
    QPointer<ScanStatsDialog> alive(dialog);
    auto* close = dialog->findChild<QToolButton*>(QStringLiteral("scanStatsClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->accessibleName(), AppLocalizations::of().commonClose());
    QTest::mouseClick(close, Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(!alive || alive->isClosed());
}

// In German the detail labels keep their 100 px column and wrap within it; values wrap rather than cut.
// German labels are long; Chinese values have no spaces and still wrap between characters.
TEST_F(ClipViews, DetailRowsWrapTheirLabelsAndValues) {
    openProject();
    RecoveredClip c = clip(3);
    c.nameSource = QStringLiteral("deleted_directory_match");
    c.sourcePath = QStringLiteral("SavedClips/2024-05-01_10-05-12");
    for (const QString& locale : {QStringLiteral("de"), QStringLiteral("zh")}) {
        SCOPED_TRACE(locale.toStdString());
        theme(locale, Brightness::light);
        auto task = showClipDetail(window.get(), c, appState().state().selectedProject);
        auto* dialog = openOverlay<ClipDetailDialog>();
        ASSERT_NE(dialog, nullptr);
        const auto& m = AppLocalizations::of();
        int labels = 0;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            // The label column is recognised by its fixed width of 100, given as both minimum and
            // maximum. Labels with another width are values or headings and are checked
            // separately.
            if (label->minimumWidth() != 100 || label->maximumWidth() != 100) continue;
            ++labels;
            EXPECT_TRUE(label->wordWrap()) << label->text().toStdString();
            // The height a wrapped text needs at 100 px is compared with the height it has; a
            // smaller one would mean that the last lines are cut off.
            EXPECT_GE(label->height(), label->heightForWidth(100)) << label->text().toStdString();
        }
        // Guards the filter: if the column's width changed, no label would match and the loop
        // would pass without checking anything.
        EXPECT_GE(labels, 6);
        // Set when a label holds the complete sentence, so a shortened text or one split over
        // several labels leaves it false.
        bool nameSourceWhole = false;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (label->text() == m.clipDeletedNameMatchTooltip()) {
                nameSourceWhole = true;
                EXPECT_TRUE(label->wordWrap());
                EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            }
        EXPECT_TRUE(nameSourceWhole) << "the name source's sentence is shown whole";
        QTest::keyClick(dialog, Qt::Key_Escape);
        testing_support::runToEnd(std::move(task));
    }
}

// The detail dialog writes a clip's size as every other view does, in every language.
TEST_F(ClipViews, TheDetailDialogWritesSizesInTheOneFormat) {
    openProject();
    for (const QString& locale : {QStringLiteral("de"), QStringLiteral("fr")}) {
        SCOPED_TRACE(locale.toStdString());
        theme(locale, Brightness::light);
        RecoveredClip c = clip(3);
        // 1.5 MB and 3 MB in units of 1024, together 4.5 MB. The fraction is what makes a decimal
        // comma visible, which German and French would use.
        c.size = 1572864 + 3 * 1024 * 1024;
        auto task = showClipDetail(window.get(), c, appState().state().selectedProject);
        auto* dialog = openOverlay<ClipDetailDialog>();
        ASSERT_NE(dialog, nullptr);
        auto* size = dialog->findChild<QLabel*>(QStringLiteral("clipDetailSize"));
        ASSERT_NE(size, nullptr);
        EXPECT_EQ(size->text(), QStringLiteral("4.5 MB"));
        // The literal above fixes the format itself; this line ties the dialog to the shared
        // function, so the two cannot drift apart.
        EXPECT_EQ(size->text(), formatBytes(c.size));
        QStringList shown;
        for (QLabel* label : dialog->findChildren<QLabel*>()) shown << label->text();
        EXPECT_TRUE(shown.contains(formatBytes(c.size))) << "the file-size row too";
        // The texts of all labels are joined, so the comma form is found wherever in the dialog it
        // might appear.
        EXPECT_FALSE(shown.join(QLatin1Char('|')).contains(QStringLiteral("4,5")))
            << shown.join('|').toStdString();
        QTest::keyClick(dialog, Qt::Key_Escape);
        testing_support::runToEnd(std::move(task));
    }
}

TEST_F(ClipViews, TrustBannerComesBackOnlyForANewKindOfReport) {
    const auto& m = AppLocalizations::of();
    using State = core_bridge::MetadataTrustState;
    // Lives on the stack with the window as its parent. It is destroyed at the end of the test,
    // before the window, and takes itself off the parent's list of children.
    MetadataTrustBanner banner(window.get());
    auto trust = [](State s, bool live) { return core_bridge::ProjectMetadataTrust{s, {}, false, live}; };
    // The steps run on one banner and build on each other. Closing it for dirtyOnly keeps it
    // hidden in the next step, although that report differs in its other fields. Then degraded is
    // a new state and brings it back, and a live drive or a different volume changes the text.
    struct Step {
        std::optional<core_bridge::ProjectMetadataTrust> trust;
        bool closeFirst;
        std::optional<QString> shown;
    } steps[] = {
        {std::nullopt, false, std::nullopt},
        {trust(State::complete, false), false, std::nullopt},
        {trust(State::dirtyOnly, false), true, std::nullopt},
        {core_bridge::ProjectMetadataTrust{State::dirtyOnly, "other", true, false}, false, std::nullopt},
        {trust(State::degraded, false), false, m.metadataTrustBannerDamaged()},
        {trust(State::degraded, true), false, m.metadataTrustBannerDamagedLive()},
        {trust(State::differentVolume, false), false, m.metadataTrustBannerDifferentDrive()},
    };
    for (const auto& step : steps) {
        banner.setTrust(step.trust);
        if (step.closeFirst) {
            // The banner has to be up before it is closed; otherwise the step would pass for a
            // report that did not show it at all.
            ASSERT_TRUE(banner.isVisibleTo(window.get()));
            QTest::mouseClick(banner.closeButton(), Qt::LeftButton);
        }
        EXPECT_EQ(banner.isVisibleTo(window.get()), step.shown.has_value());
        if (step.shown) {
            EXPECT_EQ(banner.text()->text(), *step.shown);
        }
    }
}

TEST_F(ClipViews, BadNewsPageCopiesTheSummary) {
    // No clips give the nothing-found page, and a list of content failures the page for all
    // unrecoverable. A single intact clip is enough for no bad-news page, which is the empty
    // result.
    EXPECT_EQ(badNewsKindFor({}), BadNewsKind::nothingFound);
    RecoveredClip failed = clip(1);
    failed.assessment = "content_failure";
    RecoveredClip intact = clip(2);
    intact.assessment = "intact";
    EXPECT_EQ(badNewsKindFor({failed, failed}), BadNewsKind::allUnrecoverable);
    EXPECT_EQ(badNewsKindFor({failed, intact}), std::nullopt);
    const QString summary = buildDiagnosticSummary(12, "@scope-v1-a", 12);
    // Pins the place and the spacing of the found line, the fourth in the summary, because the
    // text is meant to be pasted elsewhere and read there.
    EXPECT_EQ(summary.split('\n').value(3), "clips found:   12");
    EXPECT_TRUE(summary.endsWith("unrecoverable: 12"));

    // Opened by hand because the fixture's openProject would add two clips, and the page is shown
    // only when the finished scan found none.
    appState().openProject(Project::create("p1", "Drive", "/images/drive.img", ProjectSource::image));
    appState().finishProcessing();
    auto* grid = new ClipsGridScreen(window.get());
    grid->setGeometry(window->rect());
    grid->show();
    drainEvents();
    auto* page = grid->findChild<BadNewsEmptyState*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(page->title()->text(), AppLocalizations::of().badNewsNothingTitle());
    EXPECT_EQ(page->findChildren<QLabel*>(QStringLiteral("badNewsParagraph")).size(), 4);
    QTest::mouseClick(page->copyButton(), Qt::LeftButton);
    // The page must fill in the open project's own figures: no clips, id p1, none unrecoverable.
    EXPECT_EQ(QApplication::clipboard()->text(), buildDiagnosticSummary(0, "p1", 0));
}

TEST_F(ClipViews, GridOpensStatisticsAndDetailsByMouseAndKeys) {
    openProject();
    // Encrypted and without decryptReady, which makes the grid treat the card as locked.
    RecoveredClip locked = clip(2);
    locked.encrypted = true;
    appState().setRecoveredClips({clip(1), locked});
    auto* grid = new ClipsGridScreen(window.get());
    grid->setGeometry(window->rect());
    grid->show();
    drainEvents();
    auto* badge = grid->findChild<MlProgressBadge*>();
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->accessibleName(), AppLocalizations::of().clipsGridStatsTooltip());
    QTest::mouseClick(badge, Qt::LeftButton);
    auto* stats = openOverlay<ScanStatsDialog>();
    ASSERT_NE(stats, nullptr);
    // Two clips of 30 MB each, read from the first row of the dialog.
    EXPECT_EQ(stats->rows().value(0).second, AppLocalizations::of().statsClipsRecoveredValue("2", "60.0 MB"));
    QTest::keyClick(stats, Qt::Key_Escape);
    drainEvents();
    // A limit of 0 looks once and does not wait, which is enough after the drain has let the
    // dialog close.
    EXPECT_EQ(openOverlay<ScanStatsDialog>(0), nullptr);

    // Grouped by event, newest first: row 0 is an event's header, row 1 the locked card, row 3 c1's.
    QListView* view = grid->view();
    // The row numbers below rest on this layout, so it is asserted first: a changed grouping then
    // fails here and not in a click on the wrong card.
    ASSERT_EQ(grid->model()->clipAt(3)->id, "c1");
    const QRect card = view->visualRect(view->model()->index(3, 0));
    // A double click as the system delivers it: press, release, double click, release.
    auto doubleClick = [&](const QRect& at) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at.center());
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at.center());
    };
    // A tap takes effect after the double-click interval. Waiting until none is pending makes sure
    // that a late change of the selection is seen by the check that follows.
    auto settle = [&] {
        while (grid->tapPending()) QTest::qWait(10);
        drainEvents();
    };
    appState().toggleClipSelection(QStringLiteral("c1"));
    // The first round starts with c1 selected and the second with nothing, which deselectAll at
    // the end of the first round brings about.
    for (const QSet<QString>& before : {QSet<QString>{QStringLiteral("c1")}, QSet<QString>{}}) {
        doubleClick(card);
        auto* detail = openOverlay<ClipDetailDialog>();
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->clip().id, "c1");
        settle();
        EXPECT_EQ(appState().state().selectedClipIds, before) << "opening a clip leaves the selection alone";
        QTest::keyClick(detail, Qt::Key_Escape);
        drainEvents();
        appState().deselectAll();
    }
    // A single click selects, once the double-click interval has passed.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, card.center());
    settle();
    EXPECT_EQ(appState().state().selectedClipIds, QSet<QString>{QStringLiteral("c1")});
    // A single click must not open the details as well, even after the waiting time is over.
    EXPECT_EQ(openOverlay<ClipDetailDialog>(0), nullptr);
    appState().deselectAll();
    // A locked clip takes a click at once and no double click: two clicks, no details.
    ASSERT_EQ(grid->model()->clipAt(1)->id, "c2");
    const QRect lockedCard = view->visualRect(view->model()->index(1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, lockedCard.center());
    // The grid need not wait for a second click here, as a double click has no meaning on a locked
    // card. The selection is therefore right without a drain.
    EXPECT_FALSE(grid->tapPending());
    EXPECT_EQ(appState().state().selectedClipIds, QSet<QString>{QStringLiteral("c2")});
    // Taken as another single click, it toggles the card and leaves the selection empty. The 300
    // ms wait gives a wrongly opened dialog time to appear.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, lockedCard.center());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, lockedCard.center());
    EXPECT_EQ(openOverlay<ClipDetailDialog>(300), nullptr) << "a locked clip opens no details";
    EXPECT_TRUE(appState().state().selectedClipIds.isEmpty()) << "its second click is a click of its own";
    // The keyboard follows the same rule as the mouse: Return on the locked row opens nothing,
    // while on the row of c1 further down it opens the details.
    view->setCurrentIndex(view->model()->index(1, 0));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(openOverlay<ClipDetailDialog>(300), nullptr);
    ClipDetailDialog* detail = nullptr;
    view->setFocus();
    view->setCurrentIndex(view->model()->index(3, 0));
    QTest::keyClick(view, Qt::Key_Return);
    detail = openOverlay<ClipDetailDialog>();
    ASSERT_NE(detail, nullptr);
    // Closed by its button here, where the other rounds use Escape, so both ways out of the dialog
    // are covered in this test.
    QTest::mouseClick(detail->closeButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(openOverlay<ClipDetailDialog>(0), nullptr);
}

TEST_F(ClipViews, Screenshots) {
    // Without the directory save() would write nothing, and the long run below checks no values of
    // its own, so it is skipped.
    if (qgetenv("VELMORA_SCREENSHOT_DIR").isEmpty())
        GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        // Four languages, two themes and two sizes give 16 rounds, each with a full set of
        // pictures.
        for (Brightness b : {Brightness::light, Brightness::dark})
            for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
                theme(locale, b);
                // Makes the file names of a round unique, for example en_light_1280 or
                // de_dark_1024. The height is left out because the width already tells the two
                // sizes apart.
                const QString suffix = locale + (b == Brightness::dark ? "_dark" : "_light") +
                                       QStringLiteral("_%1").arg(size.width());
                // A new window for the round takes the place of the old one, which is destroyed
                // with its widgets, so nothing is left in the former language or theme.
                window = std::make_unique<QWidget>();
                window->resize(size);
                window->show();
                openProject();
                auto* grid = new ClipsGridScreen(window.get());
                grid->setGeometry(window->rect());
                grid->show();
                drainEvents();
                auto* banner = grid->findChild<MetadataTrustBanner*>();
                // The steps here go on without a widget that is missing, so one absent banner or
                // dialog does not cost the pictures that follow.
                if (banner)
                    banner->setTrust(core_bridge::ProjectMetadataTrust{
                        core_bridge::MetadataTrustState::degraded, {}, false, true});
                drainEvents();
                save("banner_" + suffix);

                // A new gated run is needed per round, since its completers can be used once and
                // its chunk counter starts at 0.
                GatedRun gated;
                auto* dialog = new RecoveryProgressDialog(window.get(), gated.make(45, 3));
                dialog->open();
                drainEvents();
                gated.gates[0].complete();
                drainEvents();
                save("export_progress_" + suffix);
                gated.gates[1].complete();
                // Completed together with the second gate, before the third chunk has started to
                // wait. A completed gate lets a later wait through, so one drain finishes the
                // chunks of 20 and 5.
                gated.gates[2].complete();
                drainEvents();
                save("export_done_" + suffix);
                dialog->done(OverlayDialog::accepted);
                drainEvents();

                RecoveredClip detailed = clip(7);
                detailed.nameSource = QStringLiteral("deleted_directory_match");
                detailed.sourcePath = QStringLiteral("SavedClips/2024-05-01_10-05-12");
                detailed.videoWidth = 1448;
                detailed.videoHeight = 938;
                detailed.durationMs = 61'000;
                detailed.timeBasis = QStringLiteral("local_wall");
                // The reasons the core gives a deleted clip it proved.
                detailed.confidence = RecoveryConfidence{
                    90,
                    {QStringLiteral("Deleted directory entry matched to the clip data at its first cluster"),
                     QStringLiteral("Clusters contiguous from the first cluster"),
                     QStringLiteral("Video structure verified: H.264, 1448x938, 61.0 s"),
                     QStringLiteral("Framing of all 2,196 frames read; the 61 frames that could hide a "
                                    "cluster of other data parsed to the end of their slices, the other "
                                    "one decoded without error")}};
                auto task = showClipDetail(window.get(), detailed, appState().state().selectedProject);
                auto* detail = openOverlay<ClipDetailDialog>();
                if (detail && detail->reasonsToggle())
                    QTest::mouseClick(detail->reasonsToggle(), Qt::LeftButton);
                save("detail_" + suffix);
                if (detail) {
                    // The body scrolls and the dialog does not show it whole at these sizes, so a
                    // second picture is taken from its lower end.
                    auto* body = detail->findChild<QScrollArea*>(QStringLiteral("clipDetailBody"));
                    if (body) body->verticalScrollBar()->setValue(body->verticalScrollBar()->maximum());
                    save("detail_bottom_" + suffix);
                }
                if (detail) detail->done(OverlayDialog::accepted);
                testing_support::runToEnd(std::move(task));

                // A stopped export, and the details of clips on a worn drive and of a clip put back together.
                GatedRun stopping;
                // This run has no encrypted part, so the picture shows the dialog with plain clips
                // alone.
                auto* stopped = new RecoveryProgressDialog(window.get(), stopping.make(45, 0));
                stopped->open();
                drainEvents();
                stopping.gates[0].complete();
                drainEvents();
                // The cancel is asked for while the second chunk waits at its gate. Opening the
                // gate then ends that chunk, and the dialog turns to its stopped state with 5
                // clips not begun.
                stopped->cancelButton()->click();
                stopping.gates[1].complete();
                drainEvents();
                save("export_stopped_" + suffix);
                stopped->done(OverlayDialog::accepted);
                drainEvents();
                auto* partial = new RecoveryProgressDialog(window.get(), partialRun());
                partial->open();
                drainEvents();
                save("export_partial_" + suffix);
                partial->done(OverlayDialog::accepted);
                drainEvents();
                // Pairs the start of a picture's file name with the confidence to show. The name
                // is also used below to choose the flags that go with the case.
                const QList<std::pair<QString, RecoveryConfidence>> worn = {
                    {"detail_unreadable_",
                     {97,
                      {"Live file in the drive's folders (RecentClips)",
                       "Video structure verified: H.264, 1280x960, 60.0 s",
                       "Video units of 96 of 2,160 frames checked; frames not decoded",
                       "32 KiB at 12.3 MB cannot be read from the drive"}}},
                    {"detail_stopped_",
                     {90,
                      {"Deleted directory entry matched to the clip data at its first cluster",
                       "Clusters contiguous from the first cluster",
                       "Video structure verified: H.264, 1280x960, 60.0 s",
                       "Frames not all decoded: the check was stopped before it finished this clip"}}},
                    {"detail_header_unreadable_",
                     {10,
                      {"Deleted directory entry names the clip at its first cluster",
                       "Clusters contiguous from the first cluster",
                       "The clip's header cannot be read from the drive: its video cannot be checked",
                       "4 KiB at 0 bytes cannot be read from the drive"}}},
                    {"detail_reassembled_",
                     {80,
                      {"Deleted directory entry matched to the clip data at its first cluster",
                       "Reassembled from 3 runs of free clusters around other data; its movie index places "
                       "every frame",
                       "Video structure verified: H.264, 1280x960, 60.0 s",
                       "Framing of all 108 frames read; the 19 frames that could hide a cluster of other "
                       "data "
                       "parsed to the end of their slices, the 4 others decoded without error"}}}};
                for (const auto& [name, confidence] : worn) {
                    RecoveredClip c = clip(8);
                    c.confidence = confidence;
                    // The extra state has to fit the reasons, or the picture would contradict
                    // itself: the reassembled clip counts as repaired, the stopped check as
                    // pending and the unreadable header as a content failure.
                    c.repaired = name == QLatin1String("detail_reassembled_");
                    if (name == QLatin1String("detail_stopped_")) c.assessment = QStringLiteral("pending");
                    if (name == QLatin1String("detail_header_unreadable_"))
                        c.assessment = QStringLiteral("content_failure");
                    auto shown = showClipDetail(window.get(), c, appState().state().selectedProject);
                    auto* d = openOverlay<ClipDetailDialog>();
                    if (!d) continue;
                    if (d->reasonsToggle()) QTest::mouseClick(d->reasonsToggle(), Qt::LeftButton);
                    if (auto* body = d->findChild<QScrollArea*>(QStringLiteral("clipDetailBody"))) {
                        // The toggle has just unfolded the list, so the layout must be brought up
                        // to date before the scroll area can work out where the reasons are.
                        drainEvents();
                        if (d->reasonsList()) body->ensureWidgetVisible(d->reasonsList(), 0, 0);
                    }
                    save(name + suffix);
                    d->done(OverlayDialog::accepted);
                    testing_support::runToEnd(std::move(shown));
                }

                QList<RecoveredClip> clips;
                // The different divisors mix the properties so that the statistics rows get
                // different figures. Of 40 clips, 14 have no original name, 8 are named by the
                // classifier, 10 have an unknown camera and 7 are encrypted, spread over 3 events.
                // The number also stays valid as a minute.
                for (int i = 0; i < 40; ++i) {
                    RecoveredClip c = clip(i);
                    c.originalFilename = i % 3 ? std::optional<QString>("x.mp4") : std::nullopt;
                    c.nameSource = i % 5 == 0 ? "ml_classifier" : "directory_entry";
                    c.cameraPosition = i % 4 == 0 ? CameraPosition::unknown : CameraPosition::back;
                    c.sourcePath = QStringLiteral("ev%1").arg(i % 3);
                    c.encrypted = i % 6 == 0;
                    clips << c;
                }
                auto* stats = new ScanStatsDialog(window.get(), clips);
                stats->open();
                save("stats_" + suffix);
                stats->done(OverlayDialog::accepted);
                drainEvents();

                // Replaces the window once more, as the page would otherwise lie over the grid and
                // its clips.
                window = std::make_unique<QWidget>();
                window->resize(size);
                window->show();
                // Built directly with its kind and summary, so the project in the state, which
                // does have clips, has no influence on the picture.
                auto* page = new BadNewsEmptyState(BadNewsKind::nothingFound,
                                                   buildDiagnosticSummary(0, "p1", 0), window.get());
                page->setGeometry(window->rect());
                page->show();
                save("badnews_" + suffix);
            }
    }
}

}  // namespace
