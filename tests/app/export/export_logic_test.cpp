#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app_localizations.h"
#include "async/shared_future.h"
#include "english_texts.h"
#include "providers/app_state_provider.h"
#include "qt_printers.h"
#include "services/export/chunked_export.h"
#include "state/provider_container.h"
#include "task_runner.h"
#include "workflows/export/selected_export.h"

namespace {

using core_bridge::BatchRecoveryResult;
using testing_support::runToEnd;

using testing_support::english;

RecoveredClip clip(int n, bool encrypted = false) {
    RecoveredClip c;
    c.id = QStringLiteral("c%1").arg(n);
    c.filename = QStringLiteral("clip-%1.mp4").arg(n, 2, 10, QLatin1Char('0'));
    c.resultDisposition = QStringLiteral("recoverable");
    c.encrypted = encrypted;
    return c;
}

QList<RecoveredClip> clips(int count) {
    QList<RecoveredClip> out;
    for (int i = 1; i <= count; ++i) out.append(clip(i));
    return out;
}

// An operation whose hooks write into a log instead of the core.
std::shared_ptr<ExportOperation> loggedOperation(QStringList& log) {
    return std::make_shared<ExportOperation>(
        QStringLiteral("export-p-1"), [&log](const QString&) { log << "begin"; },
        [&log](const QString&) { log << "cancel"; }, [&log](const QString&) { log << "end"; });
}

BatchRecoveryResult savedAll(const QList<RecoveredClip>& chunk) {
    BatchRecoveryResult r;
    r.saved = chunk.size();
    for (const auto& c : chunk) r.rows.append({std::nullopt, c.id, c.filename, QStringLiteral("published")});
    return r;
}

TEST(ExportOperationHandle, OpensOnceClosesOnceAndCancelsOnlyWhileOpen) {
    struct Case {
        std::function<void(ExportOperation&)> steps;
        QStringList expected;
    } cases[] = {
        {[](ExportOperation& op) { op.finish(); }, {}},
        {[](ExportOperation& op) {
             op.cancel();
             op.start();
             op.start();
         },
         {"begin", "cancel"}},
        {[](ExportOperation& op) {
             op.start();
             op.cancel();
             op.cancel();
             op.finish();
             op.finish();
             op.cancel();
         },
         {"begin", "cancel", "cancel", "end"}},
    };
    for (const auto& c : cases) {
        QStringList log;
        auto op = loggedOperation(log);
        c.steps(*op);
        EXPECT_EQ(log, c.expected);
    }
}

// A begin the core refused leaves the operation unstarted: nothing is cancelled or ended in the core,
// and a later start may try again.
TEST(ExportOperationHandle, ARefusedBeginIsNeitherCancelledNorEnded) {
    QStringList log;
    bool refuse = true;
    ExportOperation op(
        QStringLiteral("export-p-2"),
        [&](const QString&) {
            log << "begin";
            if (refuse) throw std::runtime_error("refused");
        },
        [&](const QString&) { log << "cancel"; }, [&](const QString&) { log << "end"; });
    EXPECT_THROW(op.start(), std::runtime_error);
    EXPECT_FALSE(op.isStarted());
    op.cancel();
    op.finish();
    EXPECT_FALSE(op.isFinished());
    EXPECT_EQ(log, QStringList{"begin"});
    refuse = false;
    op.start();
    op.finish();
    EXPECT_EQ(log, (QStringList{"begin", "begin", "cancel", "end"}));
}

// The same through the bridge with no core loaded: the begin fails and a finish asks the core nothing.
TEST(ExportOperationHandle, WithoutACoreABeginFailsAndTheFinishIsQuiet) {
    auto op = ExportOperation::forProject(QStringLiteral("p"));
    EXPECT_ANY_THROW(op->start());
    EXPECT_FALSE(op->isStarted());
    EXPECT_NO_THROW(op->finish());
    EXPECT_FALSE(op->isFinished());
}

TEST(ExportOperationHandle, IdsStrictlyIncreaseEvenWithinOneMicrosecond) {
    qint64 last = 0;
    for (int i = 0; i < 2000; ++i) {
        const QString id = ExportOperation::nextId(QStringLiteral("@scope-v1-x"));
        ASSERT_TRUE(id.startsWith(QStringLiteral("export-@scope-v1-x-"))) << id.toStdString();
        const qint64 micros = id.section(QLatin1Char('-'), -1).toLongLong();
        ASSERT_GT(micros, last);
        last = micros;
    }
}

TEST(ChunkedRecovery, ChunksOfTwentyWithRunningTotals) {
    QStringList log;
    auto op = loggedOperation(log);
    QList<qsizetype> chunkSizes;
    QList<std::pair<qint64, qint64>> progress;
    QList<ExportOutcomes> outcomes;
    auto summary = runToEnd(runChunkedRecovery(
        clips(41), [] { return false; }, [&](const ExportOutcomes& o) { outcomes << o; },
        [&](qint64 done, qint64 total) {
            progress << std::pair{done, total};
        },
        op,
        [&](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
            chunkSizes << chunk.size();
            BatchRecoveryResult r = savedAll(chunk);
            // One clip of each chunk fails, one is skipped.
            r.saved -= 2;
            r.failed = 1;
            r.skipped = 1;
            r.failures.append({{}, chunk.first().filename, QStringLiteral("boom")});
            co_return r;
        }));
    EXPECT_EQ(chunkSizes, (QList<qsizetype>{20, 20, 1}));
    EXPECT_EQ(progress, (QList<std::pair<qint64, qint64>>{{20, 41}, {40, 41}, {41, 41}}));
    ASSERT_EQ(outcomes.size(), 3);
    EXPECT_EQ(outcomes.last(), (ExportOutcomes{35, 3, 3}));
    EXPECT_EQ(summary.saved, 35);
    EXPECT_EQ(summary.failures.size(), 3);
    EXPECT_EQ(summary.rows.size(), 41);
    EXPECT_EQ(log, (QStringList{"begin", "end"})) << "the run owned the operation";
}

TEST(ChunkedRecovery, CancellationAndFailures) {
    struct Case {
        const char* name;
        bool startedByCaller;
        bool cancelBefore;
        int failAtChunk;  // -1: none
        bool cancelDuringFailingChunk;
        int expectedChunks;
        bool expectThrow;
        QStringList expectedLog;
    } cases[] = {
        {"cancel before the first chunk", false, true, -1, false, 0, false, {"begin", "cancel", "end"}},
        {"failure after a cancel is quiet", false, false, 1, true, 2, false, {"begin", "cancel", "end"}},
        {"failure without cancel ends the run", false, false, 1, false, 2, true, {"begin", "end"}},
        {"a caller's operation stays open", true, false, -1, false, 3, false, {"begin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList log;
        auto op = loggedOperation(log);
        if (c.startedByCaller) op->start();
        if (c.cancelBefore) op->cancel();
        int chunks = 0;
        auto task = runChunkedRecovery(clips(45), {}, {}, {}, op,
                                       [&](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
                                           const int index = chunks++;
                                           if (index == c.failAtChunk) {
                                               if (c.cancelDuringFailingChunk) op->cancel();
                                               throw std::runtime_error("disk gone");
                                           }
                                           co_return savedAll(chunk);
                                       });
        bool threw = false;
        try {
            const auto summary = runToEnd(std::move(task));
            EXPECT_EQ(summary.saved,
                      c.failAtChunk < 0 && !c.cancelBefore ? 45 : 20 * std::max(0, c.failAtChunk));
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.expectThrow);
        EXPECT_EQ(chunks, c.expectedChunks);
        EXPECT_EQ(log, c.expectedLog);
    }
}

TEST(ChunkedRecovery, EmptyListStartsAndFinishesWithoutChunks) {
    QStringList log;
    int chunks = 0;
    const auto summary = runToEnd(runChunkedRecovery(
        {}, {}, {}, {}, loggedOperation(log), [&](QList<RecoveredClip>) -> QCoro::Task<BatchRecoveryResult> {
            ++chunks;
            co_return {};
        }));
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(summary.saved + summary.failed + summary.skipped, 0);
    EXPECT_EQ(log, (QStringList{"begin", "end"}));
}

TEST(SidecarPhase, RunsOnlyAfterSavesAndTurnsFailuresIntoTexts) {
    struct Case {
        qint64 saved;
        bool cancelled;
        bool fails;
        bool expectCalled;
        QStringList expectedErrors;
    } cases[] = {
        {0, false, false, false, {}},
        {3, true, false, false, {}},
        {3, false, false, true, {}},
        {3, false, true, true, {"selected scoped sidecar parent is unproven"}},
    };
    for (const auto& c : cases) {
        ChunkedRecoverySummary in;
        in.saved = c.saved;
        in.failures.append({{}, "x.mp4", "e"});
        bool called = false;
        const auto out = runToEnd(runRecoverySidecarPhase(
            c.cancelled,
            [&]() -> QCoro::Task<void> {
                called = true;
                if (c.fails) throw std::runtime_error("selected scoped sidecar parent is unproven");
                co_return;
            },
            in));
        EXPECT_EQ(called, c.expectCalled);
        EXPECT_EQ(out.sidecarErrors, c.expectedErrors);
    }
}

TEST(CompletionMessage, ErrorsAndNoticesInOrder) {
    const auto& m = english();
    using Row = core_bridge::RecoveryRowResult;
    ChunkedRecoverySummary plain;
    EXPECT_EQ(recoveryCompletionMessage(m, plain),
              (std::pair<std::optional<QString>, std::optional<QString>>{}));

    ChunkedRecoverySummary mixed;
    mixed.saved = 4;
    mixed.rows = {Row{{}, "a", "", "published_unverified"}, Row{{}, "b", "", "published_unverified"},
                  Row{{}, "c", "", "repaired_timing_estimated"},
                  Row{QStringLiteral("d (2).mp4"), "d", "", "published"},
                  Row{QStringLiteral("e (2).mp4"), "e", "", "failed"}};
    mixed.failures = {{{}, "e.mp4", "known_unrecoverable: assessed"}, {{}, "f.mp4", "other"}};
    mixed.sidecarErrors = {QStringLiteral(" selected scoped sidecar parent is unproven "),
                           QStringLiteral("disk full")};
    const auto [error, notice] = recoveryCompletionMessage(m, mixed);
    EXPECT_EQ(error, m.clipsGridSaveError("e.mp4", m.exportKnownUnrecoverable()) + "\n\n" +
                         m.exportSavedEventDetailsUnmatched() + "\n\ndisk full");
    EXPECT_EQ(notice, m.exportUnverifiedNotice(2) + "\n\n" + m.batchDecryptTimingWarning() + "\n\n" +
                          m.exportCollisionNotice(1));

    // Event details that are there and cannot be read are named, in the catalogue's words.
    ChunkedRecoverySummary unreadable;
    unreadable.saved = 2;
    unreadable.sidecarErrors = {QStringLiteral(
        "event details not copied: a-event.json: not valid JSON; b-event.json: its data is cut short")};
    EXPECT_EQ(recoveryCompletionMessage(m, unreadable).first,
              m.exportEventDetailsNotCopied(QStringLiteral("a-event.json, b-event.json")));
    EXPECT_EQ(successfulExportClipIds({{"a", "published"},
                                       {"b", "failed"},
                                       {"c", "authentic_partial"},
                                       {"d", "repaired"},
                                       {"e", "skipped"}}),
              (QStringList{"a", "c", "d"}));
}

TEST(DestinationRefusal, ByKindOfSource) {
    const auto& m = english();
    struct Case {
        ProjectSource source;
        QString imagePath;
        QString folder;
        std::optional<bool> coreAnswer;  // none: the check fails
        bool expectAsked;
        std::optional<QString> expected;
    } cases[] = {
        {ProjectSource::mountedDrive, "/media/TESLA", "/media/TESLA/Exports", false, false,
         m.decryptOutputOnSourceDrive("/media/TESLA")},
        {ProjectSource::mountedDrive, "/media/TESLA", "/media/TESLA", false, false,
         m.decryptOutputOnSourceDrive("/media/TESLA")},
        {ProjectSource::mountedDrive, "/media/TESLA", "/media/TESLA2/Exports", true, false, std::nullopt},
        {ProjectSource::rawDevice, "/dev/sdb", "/home/u/out", true, true, m.exportDestinationOnSourceDrive()},
        {ProjectSource::rawDevice, "/dev/sdb", "/home/u/out", false, true, std::nullopt},
        {ProjectSource::rawDevice, "/dev/sdb", "/home/u/out", std::nullopt, true,
         m.exportDestinationOnSourceDrive()},
        {ProjectSource::image, "/x/a.img", "/x", true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        bool asked = false;
        const Project project = Project::create("p", "P", c.imagePath, c.source);
        const auto refusal = runToEnd(exportDestinationRefusal(
            c.folder,
            [&](QString, QString) -> QCoro::Task<bool> {
                asked = true;
                if (!c.coreAnswer) throw std::runtime_error("no answer");
                co_return *c.coreAnswer;
            },
            m, project));
        EXPECT_EQ(asked, c.expectAsked);
        EXPECT_EQ(refusal, c.expected);
    }
}

// The plain part as its dialog drives it, with chunks the test releases one by one.
struct GatedBatch {
    std::vector<async::Completer<void>> gates{8};
    int chunksStarted = 0;
    std::optional<QString> failWith;
    BatchExport function() {
        return [this](QList<RecoveredClip> list, QString, QString, std::function<bool()> isCancelled,
                      std::function<void(const ExportOutcomes&)> onOutcomes,
                      std::function<void(qint64, qint64)> onProgress, std::shared_ptr<ExportOperation> op,
                      QString, QStringList) {
            return runChunkedRecovery(list, isCancelled, onOutcomes, onProgress, op,
                                      [this](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
                                          auto gate = gates.at(size_t(chunksStarted++)).future();
                                          co_await gate;
                                          if (failWith) throw std::runtime_error(failWith->toStdString());
                                          co_return savedAll(chunk);
                                      });
        };
    }
};

PlainExportRequest request(int count, QStringList& log, std::function<bool()> isCurrent = {}) {
    auto list = clips(count);
    QStringList ids;
    for (const auto& c : list) ids << c.id;
    return {list,
            std::make_shared<MixedExportProgress>(0, count, ids),
            "/img",
            "/out",
            "p",
            loggedOperation(log),
            std::move(isCurrent),
            {}};
}

TEST(RecoveryProgress, FortyFiveClipsInThreeChunksNameTheNextClip) {
    const auto& m = english();
    QStringList log;
    GatedBatch batch;
    bool finished = false;
    auto req = request(45, log);
    req.onFinished = [&]() -> QCoro::Task<void> {
        finished = true;
        co_return;
    };
    RecoveryProgressRun run(req, batch.function(), {}, nullptr);
    EXPECT_EQ(run.currentFile(), "clip-01.mp4");
    auto task = run.start(m);
    testing_support::drainEvents();
    QList<std::pair<qint64, QString>> seen;
    for (int chunk = 0; chunk < 3; ++chunk) {
        EXPECT_FALSE(run.completed());
        batch.gates[size_t(chunk)].complete();
        testing_support::drainEvents();
        seen << std::pair{run.processed(), run.currentFile()};
    }
    runToEnd(std::move(task));
    EXPECT_EQ(seen, (QList<std::pair<qint64, QString>>{
                        {20, "clip-21.mp4"}, {40, "clip-41.mp4"}, {45, "clip-45.mp4"}}));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(run.completed());
    EXPECT_EQ(run.successCount(), 45);
    EXPECT_EQ(run.title(), RecoveryProgressRun::Title::complete);
    EXPECT_EQ(run.request().progress->plain().saved, 45);
    EXPECT_EQ(log, (QStringList{"begin", "end"}));
}

TEST(RecoveryProgress, CancelDuringTheSecondChunkStopsAfterIt) {
    const auto& m = english();
    QStringList log;
    GatedBatch batch;
    QStringList driveWaitsCancelled;
    RecoveryProgressRun run(
        request(45, log), batch.function(), [&](QString id) { driveWaitsCancelled << id; }, nullptr);
    auto task = run.start(m);
    batch.gates[0].complete();
    testing_support::drainEvents();
    run.cancel();
    EXPECT_EQ(log, (QStringList{"begin", "cancel"}));
    EXPECT_EQ(driveWaitsCancelled, QStringList{"p"});
    run.noticeDriveWait();
    EXPECT_EQ(driveWaitsCancelled.size(), 2) << "a wait seen after the cancel is stopped too";
    batch.gates[1].complete();
    runToEnd(std::move(task));
    EXPECT_EQ(batch.chunksStarted, 2);
    EXPECT_EQ(run.successCount(), 40);
    // A stop that kept clips says so, with the counts of what it processed: never a plain success.
    EXPECT_EQ(run.title(), RecoveryProgressRun::Title::issues);
    EXPECT_EQ(run.stoppedText(m), m.exportStoppedPending() + "\n\n" + m.exportOutcomeCounts(40, 0, 0));
    EXPECT_EQ(log.last(), "end");
}

// Clips the core saved as read, with zeros where the drive failed, are counted apart from the whole ones and
// make the outcome one with issues.
TEST(RecoveryProgress, ClipsSavedWithUnreadablePartsAreCountedApart) {
    const auto& m = english();
    QStringList log;
    auto req = request(20, log);
    BatchExport batch = [](QList<RecoveredClip> list, QString, QString, std::function<bool()> isCancelled,
                           std::function<void(const ExportOutcomes&)> onOutcomes,
                           std::function<void(qint64, qint64)> onProgress,
                           std::shared_ptr<ExportOperation> op, QString, QStringList) {
        return runChunkedRecovery(list, isCancelled, onOutcomes, onProgress, op,
                                  [](QList<RecoveredClip> chunk) -> QCoro::Task<BatchRecoveryResult> {
                                      BatchRecoveryResult r = savedAll(chunk);
                                      r.rows[3].outcome = QStringLiteral("authentic_partial");
                                      r.rows[7].outcome = QStringLiteral("authentic_partial");
                                      co_return r;
                                  });
    };
    RecoveryProgressRun run(req, batch, {}, nullptr);
    runToEnd(run.start(m));
    ASSERT_TRUE(run.completed());
    EXPECT_EQ(run.successCount(), 20);
    EXPECT_EQ(run.partialCount(), 2);
    EXPECT_EQ(run.wholeCount(), 18);
    EXPECT_EQ(run.title(), RecoveryProgressRun::Title::issues);
    EXPECT_FALSE(run.stoppedText(m));
}

TEST(RecoveryProgress, TitlesAndErrorsOfFailedBatches) {
    const auto& m = english();
    struct Case {
        QString error;
        qint64 encryptedSaved;
        RecoveryProgressRun::Title expected;
        bool savedTo;
    } cases[] = {
        {"disk gone", 0, RecoveryProgressRun::Title::unavailable, false},
        {"disk gone", 2, RecoveryProgressRun::Title::issues, true},
        {"Operation Cancelled by the core", 0, RecoveryProgressRun::Title::pending, false},
        {"x: destination_on_source: y", 0, RecoveryProgressRun::Title::unavailable, false},
    };
    for (const auto& c : cases) {
        QStringList log;
        GatedBatch batch;
        batch.failWith = c.error;
        auto req = request(5, log);
        req.progress->updateEncrypted({c.encryptedSaved, 0, 0});
        RecoveryProgressRun run(req, batch.function(), {}, nullptr);
        auto task = run.start(m);
        batch.gates[0].complete();
        runToEnd(std::move(task));
        EXPECT_TRUE(run.completed());
        EXPECT_EQ(run.title(), c.expected) << c.error.toStdString();
        EXPECT_EQ(run.anySaved(), c.savedTo);
        if (c.expected == RecoveryProgressRun::Title::pending) {
            // A stop is told by its own words, not as an error of saving.
            EXPECT_FALSE(run.errorMessage());
            EXPECT_EQ(run.stoppedText(m), m.exportStoppedPending() + "\n\n" + m.exportOutcomeCounts(0, 0, 0));
            continue;
        }
        EXPECT_FALSE(run.stoppedText(m));
        ASSERT_TRUE(run.errorMessage());
        if (c.error.contains("destination_on_source:")) {
            EXPECT_EQ(*run.errorMessage(), m.clipsGridSaveError("/out", m.exportDestinationOnSourceDrive()));
        }
    }
}

TEST(RecoveryProgress, NotCurrentAtStartCompletesCancelledAndAsksToClose) {
    QStringList log;
    GatedBatch batch;
    RecoveryProgressRun run(request(3, log, [] { return false; }), batch.function(), {}, nullptr);
    QSignalSpy close(&run, &RecoveryProgressRun::closeRequested);
    runToEnd(run.start(english()));
    EXPECT_EQ(close.count(), 1);
    EXPECT_TRUE(run.completed());
    EXPECT_TRUE(run.cancelled());
    EXPECT_EQ(batch.chunksStarted, 0);
}

// The export run over a real application state with every dialog replaced by a recording.
struct ExportHarness {
    state::ProviderContainer container;
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    QStringList log;
    QStringList messages;
    std::optional<PlainExportRequest> shown;
    QStringList encryptedSeen;
    bool encryptedAnswer = true;
    int operationsMade = 0;
    std::optional<core_bridge::MetadataTrustState> trust;
    std::function<void()> whileChoosing;
    std::optional<QString> folder = QStringLiteral("/out");

    ExportHarness(ProjectSource source, const QList<RecoveredClip>& all) {
        appState.openProject(Project::create("p", "P", "/media/TESLA", source));
        appState.setRecoveredClips(all);
    }
    SelectedExportUi ui() {
        SelectedExportUi u;
        u.mounted = [] { return true; };
        u.chooseFolder = [this]() -> QCoro::Task<std::optional<QString>> {
            if (whileChoosing) whileChoosing();
            co_return folder;
        };
        u.showMessage = [this](QString text) -> QCoro::Task<void> {
            messages << text;
            co_return;
        };
        u.showProgress = [this](PlainExportRequest r) -> QCoro::Task<void> {
            shown = r;
            log << "dialog";
            co_return;
        };
        return u;
    }
    SelectedExportServices services(bool withEncryptedStep = true) {
        SelectedExportServices s;
        s.newOperation = [this](QString) {
            ++operationsMade;
            return loggedOperation(log);
        };
        s.destinationOnSource = [](QString, QString) -> QCoro::Task<bool> { co_return false; };
        s.metadataTrust = [this](QString) -> QCoro::Task<std::optional<core_bridge::MetadataTrustState>> {
            co_return trust;
        };
        if (withEncryptedStep)
            s.encryptedStep = [this](QString, QString, QString, QStringList ids,
                                     std::shared_ptr<MixedExportProgress>, std::shared_ptr<ExportOperation>,
                                     std::function<bool()>, EncryptedExportDialogs) -> QCoro::Task<bool> {
                encryptedSeen = ids;
                log << "encrypted";
                co_return encryptedAnswer;
            };
        return s;
    }
    void run(const QList<RecoveredClip>& visible, bool withEncryptedStep = true) {
        runToEnd(recoverSelectedClips(appState, visible, ui(), services(withEncryptedStep)));
    }
};

TEST(SelectedExport, EncryptedFirstThenPlainInVisibleOrder) {
    const QList<RecoveredClip> all = {clip(1), clip(2, true), clip(3), clip(4, true), clip(5)};
    struct Case {
        QSet<QString> selected;
        bool encryptedAnswer;
        QStringList expectedLog;
        QStringList expectedEncrypted;
        QStringList expectedPlain;
    } cases[] = {
        {{"c1", "c2", "c3", "c4"}, true, {"begin", "encrypted", "dialog", "end"}, {"c2", "c4"}, {"c1", "c3"}},
        {{"c1", "c2"}, false, {"begin", "encrypted", "end"}, {"c2"}, {}},
        {{"c2"}, true, {"begin", "encrypted", "end"}, {"c2"}, {}},
        {{"c3", "c5"}, true, {"begin", "dialog", "end"}, {}, {"c3", "c5"}},
    };
    for (const auto& c : cases) {
        ExportHarness h(ProjectSource::image, all);
        h.encryptedAnswer = c.encryptedAnswer;
        h.appState.selectClips(c.selected);
        // The visible list hides c5 in no case but is the order that counts: reversed here.
        QList<RecoveredClip> visible(all.rbegin(), all.rend());
        h.run(visible);
        EXPECT_EQ(h.log, c.expectedLog);
        EXPECT_EQ(h.encryptedSeen, QStringList(c.expectedEncrypted.rbegin(), c.expectedEncrypted.rend()));
        QStringList plain;
        if (h.shown)
            for (const auto& clip : h.shown->clips) plain << clip.id;
        EXPECT_EQ(plain, QStringList(c.expectedPlain.rbegin(), c.expectedPlain.rend()));
        if (h.shown) {
            EXPECT_EQ(h.shown->progress->clipIds().size(), c.selected.size());
        }
    }
}

TEST(SelectedExport, StopsWithoutAnOperation) {
    const QList<RecoveredClip> all = {clip(1), clip(2)};
    struct Case {
        const char* name;
        std::function<void(ExportHarness&)> arrange;
        QList<RecoveredClip> visible;
        QStringList expectedMessages;
    } cases[] = {
        {"selected clips not visible", [](ExportHarness&) {}, {clip(2)}, {}},
        {"folder dialog cancelled", [](ExportHarness& h) { h.folder.reset(); }, all, {}},
        {"selection changed while choosing",
         [](ExportHarness& h) { h.whileChoosing = [&h] { h.appState.toggleClipSelection("c2"); }; },
         all,
         {}},
        {"project closed while choosing",
         [](ExportHarness& h) { h.whileChoosing = [&h] { h.appState.closeProject(); }; },
         all,
         {}},
        {"folder on the mounted source",
         [](ExportHarness& h) { h.folder = "/media/TESLA/out"; },
         all,
         {english().decryptOutputOnSourceDrive("/media/TESLA")}},
        {"a different drive in place of the project's",
         [](ExportHarness& h) { h.trust = core_bridge::MetadataTrustState::differentVolume; },
         all,
         {english().metadataTrustBannerDifferentDrive()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportHarness h(ProjectSource::mountedDrive, all);
        h.appState.selectClips({"c1"});
        c.arrange(h);
        h.run(c.visible);
        EXPECT_EQ(h.operationsMade, 0);
        EXPECT_FALSE(h.shown.has_value());
        EXPECT_EQ(h.messages, c.expectedMessages);
    }
}

TEST(SelectedExport, EncryptedClipsWithoutTheirStepCountAsSkipped) {
    ExportHarness h(ProjectSource::image, {clip(1), clip(2, true)});
    h.appState.selectClips({"c1", "c2"});
    h.run({clip(1), clip(2, true)}, false);
    ASSERT_TRUE(h.shown);
    EXPECT_EQ(h.shown->progress->encrypted(), (ExportOutcomes{0, 0, 1}));
    EXPECT_EQ(h.log, (QStringList{"begin", "dialog", "end"}));
}

}  // namespace
