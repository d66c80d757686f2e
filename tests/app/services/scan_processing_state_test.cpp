#include "services/projects/scan_processing_state.h"

#include <gtest/gtest.h>

#include "english_messages.h"
#include "qt_printers.h"

using namespace std::chrono_literals;
using core_bridge::ScanProgressStatus;
using core_bridge::ScanStage;
using scan_progress_detail::_bytesText;
using scan_progress_detail::_elapsedText;

namespace {

const EnglishScanMessages en;

ScanProgressStatus record(ScanStage stage, quint64 scanned = 0, quint64 total = 0, quint64 done = 0,
                          std::optional<quint64> stageTotal = std::nullopt, quint64 rate = 0) {
    ScanProgressStatus s;
    s.stage = stage;
    s.bytesScanned = scanned;
    s.totalBytes = total;
    s.bytesPerSecond = rate;
    s.stageDone = done;
    s.stageTotal = stageTotal;
    return s;
}

TEST(ScanProcessingState, NoRecordYet) {
    const auto state = scanProcessingState(en, std::nullopt, 0, 5s);
    EXPECT_EQ(state.message, QStringLiteral("Preparing scan..."));
    EXPECT_EQ(state.progress, 0.0);
    EXPECT_TRUE(state.progressIndeterminate);
    EXPECT_EQ(state.recentActivity,
              (QStringList{QStringLiteral("Elapsed: 00:05"), QStringLiteral("Preparing scan...")}));
    EXPECT_EQ(state.phaseNumber, 1);
    EXPECT_EQ(state.phaseTotal, 4);
    EXPECT_EQ(state.phaseTitle, QStringLiteral("Finding clips"));
    EXPECT_TRUE(state.canCancel);
}

TEST(ScanProcessingState, CarvingTakesItsBarFromTheBytes) {
    auto unknown = scanProcessingState(en, record(ScanStage::carving, 500, 0), 3, 1s);
    EXPECT_EQ(unknown.progress, 0.0);
    EXPECT_TRUE(unknown.progressIndeterminate);

    auto half = scanProcessingState(en, record(ScanStage::carving, 500, 1000, 0, std::nullopt, 2048), 3, 67s);
    EXPECT_DOUBLE_EQ(half.progress, 0.07);
    EXPECT_FALSE(half.progressIndeterminate);
    EXPECT_FALSE(half.phaseProgress);
    EXPECT_EQ(half.message, QStringLiteral("Scanning for MP4 file signatures... [01:07 elapsed]"));
    EXPECT_EQ(half.recentActivity, (QStringList{QStringLiteral("Scanned: 500 B / 1000 B @ 2.0 KB/s"),
                                                QStringLiteral("Elapsed: 01:07"),
                                                QStringLiteral("Scanning for MP4 file signatures...")}));
    EXPECT_EQ(half.bytesScanned, 500);
    EXPECT_EQ(half.totalBytes, 1000);
    EXPECT_EQ(half.clipsFound, 3);

    auto past = scanProcessingState(en, record(ScanStage::carving, 1500, 1000), 0, 1s);
    EXPECT_DOUBLE_EQ(past.progress, 0.14);
}

TEST(ScanProcessingState, FallbackTotalAppliesOnlyWhileTheCoreKnowsNone) {
    ScanProgressExtras extras;
    extras.fallbackTotalBytes = 2000;
    EXPECT_DOUBLE_EQ(scanProcessingState(en, record(ScanStage::carving, 1000, 0), 0, 1s, extras).progress,
                     0.07);
    EXPECT_DOUBLE_EQ(scanProcessingState(en, record(ScanStage::carving, 1000, 4000), 0, 1s, extras).progress,
                     0.035);
}

TEST(ScanProcessingState, StageCountsAndTheirText) {
    auto unknownTotal = scanProcessingState(en, record(ScanStage::filenames, 0, 0, 3), 0, 1s);
    EXPECT_TRUE(unknownTotal.progressIndeterminate);
    EXPECT_EQ(unknownTotal.message, QStringLiteral("Matching recovered filenames…"));

    auto emptyTotal = scanProcessingState(en, record(ScanStage::filenames, 0, 0, 0, 0), 0, 1s);
    EXPECT_EQ(emptyTotal.phaseProgress, 1.0);
    EXPECT_EQ(emptyTotal.message, QStringLiteral("Matching recovered filenames…: 0 / 0"));

    auto over = scanProcessingState(en, record(ScanStage::salvaging, 0, 0, 7, 5), 0, 1s);
    EXPECT_EQ(over.message, QStringLiteral("Validating and salvaging playable footage: 5 / 5"));
    EXPECT_EQ(over.phaseProgress, 1.0);
    EXPECT_FALSE(over.progressIndeterminate);

    auto bytes = scanProcessingState(en, record(ScanStage::orphanUtf16, 0, 0, 1572864, 3145728), 0, 1s);
    EXPECT_EQ(bytes.message, QStringLiteral("Searching disk for UTF-16 names: 1.5 MB / 3.0 MB"));
    EXPECT_EQ(bytes.phaseProgress, 0.5);
    EXPECT_EQ(bytes.recentActivity.last(), bytes.message);
}

TEST(ScanProcessingState, DeletedValidationCountersReplaceTheRecordsOwn) {
    ScanProgressExtras extras;
    extras.deletedStatus = core_bridge::DeletedValidationProgress{4, 0, 0, 0};
    auto reading = scanProcessingState(en, record(ScanStage::validating, 0, 0, 1, 2), 0, 1s, extras);
    EXPECT_EQ(reading.message, QStringLiteral("Checking for deleted video files...: 1 / 2"))
        << "a total of 0 leaves the record's counts";

    extras.deletedStatus = core_bridge::DeletedValidationProgress{3, 12, 0, 0};
    auto checking = scanProcessingState(en, record(ScanStage::validating, 0, 0, 1, 2), 0, 1s, extras);
    EXPECT_EQ(checking.message, QStringLiteral("Checking for deleted video files...: 3 / 12"));
    EXPECT_DOUBLE_EQ(*checking.phaseProgress, 0.25);

    extras.deletedStatus = core_bridge::DeletedValidationProgress{0, 0, 40, 80};
    auto indexing = scanProcessingState(en, record(ScanStage::indexing), 0, 1s, extras);
    EXPECT_EQ(indexing.message, QStringLiteral("Preparing continuation index (clusters): 40 / 80"));
}

TEST(ScanProcessingState, ExtrasAndHugeUnsignedValues) {
    ScanProgressExtras extras;
    extras.encryptedFound = 2;
    extras.extraActivity = {QStringLiteral("extra line")};
    const quint64 huge = std::numeric_limits<quint64>::max();
    auto state = scanProcessingState(en, record(ScanStage::carving, huge, huge), 9, 1s, extras);
    EXPECT_EQ(state.bytesScanned, std::numeric_limits<qint64>::max());
    EXPECT_DOUBLE_EQ(state.progress, 0.14);
    EXPECT_EQ(state.encryptedFound, 2);
    EXPECT_EQ(state.recentActivity.last(), QStringLiteral("extra line"));
}

TEST(ScanProcessingState, EveryStageHasItsTitle) {
    for (int stage = 0; stage <= static_cast<int>(ScanStage::loading); ++stage) {
        const auto state = scanProcessingState(en, record(static_cast<ScanStage>(stage)), 0, 1s);
        EXPECT_FALSE(state.message.isEmpty()) << stage;
        EXPECT_NE(state.message, QStringLiteral("Preparing scan...")) << stage;
    }
    EXPECT_EQ(scanProcessingState(en, record(ScanStage::loading), 0, 1s).message,
              QStringLiteral("Loading project clips"));
}

// The stages of one search as the core reports them, then the finishing of its results: the phase's
// bar only ever goes forward, though each stage counts from 0 again and a stage may come twice.
TEST(FindingPhaseFraction, NeverRunsBackAcrossTheStages) {
    const quint64 gib = 1ULL << 30;
    const std::vector<ScanProgressStatus> road = {
        record(ScanStage::preparing),
        record(ScanStage::preparing, 0, gib, 11, 12),  // folders read
        record(ScanStage::indexing, 0, gib, 0, 1),
        record(ScanStage::carving, 0, gib),
        record(ScanStage::carving, gib / 2, gib),  // the byte scan
        record(ScanStage::carving, gib, gib),
        record(ScanStage::orphanDirectory, gib, gib, 4096, 8192),
        record(ScanStage::filenames, gib, gib, 3, 3),
        record(ScanStage::validating, gib, gib, 1, 9),
        record(ScanStage::validating, gib, gib, 9, 9),
        record(ScanStage::applyingNames, gib, gib, 2, 4),
        record(ScanStage::validating, gib, gib, 0, 3),  // the same stage again, counting anew
        record(ScanStage::inferring, gib, gib, 5, 10),
        record(ScanStage::preparing),  // finishing the results
        record(ScanStage::salvaging, 0, 0, 1, 4),
        record(ScanStage::salvaging, 0, 0, 4, 4),
        record(ScanStage::loading, 0, 0, 1, 1),
    };
    FindingPhaseFraction finding;
    double before = 0.0;
    std::vector<double> shown;
    for (const auto& r : road) {
        const auto state = finding.place(scanProcessingState(en, r, 0, 1s), r);
        ASSERT_TRUE(state.phaseProgress.has_value()) << int(r.stage);
        EXPECT_GE(*state.phaseProgress, before) << "stage " << int(r.stage) << " at " << r.stageDone;
        EXPECT_LE(*state.phaseProgress, 1.0);
        before = *state.phaseProgress;
        shown.push_back(before);
    }
    EXPECT_LT(shown[1], shown[4]) << "folders read all but one still come before half the bytes";
    EXPECT_GT(shown[5] - shown[3], 0.5) << "the read of the source is most of the phase";
    EXPECT_DOUBLE_EQ(shown.back(), 1.0);

    // No record yet: nothing to place.
    EXPECT_EQ(FindingPhaseFraction()
                  .place(scanProcessingState(en, std::nullopt, 0, 1s), std::nullopt)
                  .phaseProgress,
              std::nullopt);
}

// Every figure of the first phase from one source: the bar always has a value once the core reports,
// a finishing stage that reads no bytes keeps the search's, and the log ends on them.
TEST(FindingPhaseFraction, OneSourceForEachFigure) {
    const quint64 mib = 1ULL << 20;
    FindingPhaseFraction finding;
    auto place = [&](const ScanProgressStatus& r) {
        return finding.place(en, scanProcessingState(en, r, 0, 1s), r);
    };

    const auto folders = place(record(ScanStage::preparing));
    EXPECT_FALSE(folders.progressIndeterminate) << "a bar with a value beside its percentage";
    const auto reading = place(record(ScanStage::carving, 145 * mib, 300 * mib, 0, std::nullopt, 20 * mib));
    EXPECT_EQ(reading.recentActivity.first(), QStringLiteral("Scanned: 145 MB / 300 MB @ 20.0 MB/s"));
    EXPECT_EQ(reading.formattedBytesScanned(), QStringLiteral("145 MB")) << "the statistics' format";

    const auto names = place(record(ScanStage::filenames, 300 * mib, 300 * mib, 1, 3));
    EXPECT_TRUE(names.recentActivity.contains(QStringLiteral("Scanned: 300 MB / 300 MB @ 20.0 MB/s")))
        << "the log ends on the bytes the statistics show";
    const auto salvage = place(record(ScanStage::salvaging, 0, 0, 1, 4));
    EXPECT_EQ(salvage.bytesScanned, 300 * mib) << "a stage that reads no bytes keeps the search's";
    EXPECT_EQ(salvage.totalBytes, 300 * mib);
    EXPECT_FALSE(salvage.progressIndeterminate);
    EXPECT_GE(*salvage.phaseProgress, *names.phaseProgress);

    // A search whose last figures no tick saw: its end says them.
    FindingPhaseFraction quick;
    const auto midway = quick.place(
        en,
        scanProcessingState(en, record(ScanStage::carving, 145 * mib, 300 * mib, 0, std::nullopt, 20 * mib),
                            0, 1s),
        record(ScanStage::carving, 145 * mib, 300 * mib, 0, std::nullopt, 20 * mib));
    const auto ended = quick.searched(en, midway);
    EXPECT_EQ(ended.bytesScanned, 300 * mib);
    EXPECT_EQ(ended.recentActivity.last(), QStringLiteral("Scanned: 300 MB / 300 MB @ 20.0 MB/s"));
    const auto finishing =
        quick.place(scanProcessingState(en, record(ScanStage::salvaging, 0, 0, 1, 4), 0, 1s),
                    record(ScanStage::salvaging, 0, 0, 1, 4));
    EXPECT_EQ(finishing.bytesScanned, 300 * mib) << "the finish keeps the search's last figures";
}

// The check of deleted clips has its own phase: its bar and Clips Analyzed count the clips decoded and
// never drop, and its line says what runs.
TEST(DeletedCheckState, CountsTheClipsDecoded) {
    ProcessingState before;
    before.phaseNumber = 1;
    before.clipsFound = 244;
    before.phaseProgress = 0.98;
    core_bridge::DeletedValidationProgress check{};
    check.candidatesTotal = 240;
    check.candidatesChecked = 1;
    const auto first = deletedCheckState(en, check, 244, 200, before);
    EXPECT_EQ(first.phaseNumber, 3);
    EXPECT_EQ(first.phaseTitle, QStringLiteral("Checking and recovering footage"));
    EXPECT_TRUE(first.isValidatingDeleted);
    EXPECT_EQ(first.message, QStringLiteral("Candidates checked: 1 of 240"));
    EXPECT_DOUBLE_EQ(first.progress, 1.0 / 240.0) << "the phase's bar starts with the check, not at 98 %";
    EXPECT_EQ(first.totalClips, 244);
    EXPECT_EQ(first.clipsFound, 244);
    check.candidatesChecked = 120;
    const auto half = deletedCheckState(en, check, 244, 200, first);
    EXPECT_DOUBLE_EQ(half.progress, 0.5);
    EXPECT_EQ(half.clipsAnalyzed, 120);
    EXPECT_EQ(half.recentActivity, first.recentActivity) << "one log line for the step, not one per count";
    check.candidatesChecked = 500;
    EXPECT_DOUBLE_EQ(deletedCheckState(en, check, 244, 200, half).progress, 1.0);
}

// Candidates Found moves with the search's own count: from the moment it counts the deleted candidates
// it matches and checks, they are in hand beside the live clips, and the figure never drops.
TEST(FindingPhaseFraction, CandidatesFoundMovesWithTheCheckBesideIt) {
    const quint64 mib = 1ULL << 20;
    FindingPhaseFraction finding;
    auto shown = [&](const ScanProgressStatus& r, qint64 clipsFound) {
        return finding.place(en, scanProcessingState(en, r, clipsFound, 1s), r);
    };
    EXPECT_EQ(shown(record(ScanStage::preparing, 0, 300 * mib, 4, 4), 4).clipsFound, 4);
    EXPECT_EQ(shown(record(ScanStage::carving, 100 * mib, 300 * mib), 4).clipsFound, 4);
    const auto matching = shown(record(ScanStage::filenames, 300 * mib, 300 * mib, 0, 240), 4);
    EXPECT_EQ(matching.clipsFound, 244) << "the 240 deleted candidates the line counts";
    const auto checking = shown(record(ScanStage::validating, 300 * mib, 300 * mib, 195, 240), 4);
    EXPECT_EQ(checking.clipsFound, 244);
    EXPECT_EQ(checking.message, QStringLiteral("Checking for deleted video files...: 195 / 240"));
    // The candidates the check turned down leave the count where it was; those listed take it on.
    EXPECT_EQ(shown(record(ScanStage::applyingNames, 300 * mib, 300 * mib, 1, 4), 230).clipsFound, 244);
    EXPECT_EQ(shown(record(ScanStage::loading, 300 * mib, 300 * mib, 0, 1), 250).clipsFound, 250);
}

// The finish's steps outside the check of deleted clips are the second phase: "Phase 2 of 4", a line
// that is the core's step, and a bar and Clips Analyzed that say that step's count and never run back.
TEST(PreparingPhaseState, TheSecondPhaseCountsTheFinishsStep) {
    ProcessingState searched;
    searched.phaseNumber = 1;
    searched.clipsFound = 244;
    searched.phaseProgress = 1.0;
    const auto first =
        preparingPhaseState(en, record(ScanStage::salvaging, 0, 0, 60, 240), 240, 200, searched);
    EXPECT_EQ(first.phaseNumber, 2);
    EXPECT_EQ(first.phaseTotal, 4);
    EXPECT_EQ(first.phaseTitle, QStringLiteral("Preparing clips and keys"));
    EXPECT_NE(first.phase, ProcessingPhase::scanning);
    EXPECT_FALSE(first.isValidatingDeleted);
    EXPECT_EQ(first.message, QStringLiteral("Validating and salvaging playable footage: 60 / 240"));
    EXPECT_DOUBLE_EQ(first.progress, 0.25) << "the phase's bar starts with its own step";
    EXPECT_EQ(first.clipsAnalyzed, 60) << "Clips Analyzed says the line's count";
    EXPECT_EQ(first.totalClips, 240);
    EXPECT_EQ(first.filenamesRecovered, 200);
    EXPECT_FALSE(first.progressIndeterminate);
    // A step counted anew, or one without a count, never takes the bar or the figure back.
    const auto again = preparingPhaseState(en, record(ScanStage::salvaging, 0, 0, 10, 240), 240, 200, first);
    EXPECT_DOUBLE_EQ(again.progress, 0.25);
    EXPECT_EQ(again.clipsAnalyzed, 60);
    const auto uncounted = preparingPhaseState(en, record(ScanStage::loading), 240, 200, again);
    EXPECT_DOUBLE_EQ(uncounted.progress, 0.25);
    EXPECT_FALSE(uncounted.progressIndeterminate);
    // A step of another count than the list's is not a count of clips.
    const auto other = preparingPhaseState(en, record(ScanStage::indexing, 0, 0, 5, 9), 240, 200, searched);
    EXPECT_EQ(other.clipsAnalyzed, 0);
    EXPECT_NEAR(other.progress, 5.0 / 9.0, 1e-9);
    // Without a count from the start, the bar runs without a value.
    EXPECT_TRUE(
        preparingPhaseState(en, record(ScanStage::loading), 240, 200, searched).progressIndeterminate);
}

// The check's line and Clips Analyzed say one number, which never drops though the core's count does.
TEST(DeletedCheckState, TheLineAndClipsAnalyzedSayOneNumber) {
    core_bridge::DeletedValidationProgress check{};
    check.candidatesTotal = 240;
    check.candidatesChecked = 176;
    const auto first = deletedCheckState(en, check, 244, 200, ProcessingState{});
    check.candidatesChecked = 164;
    const auto later = deletedCheckState(en, check, 244, 200, first);
    EXPECT_EQ(later.clipsAnalyzed, 176);
    EXPECT_EQ(later.message, QStringLiteral("Candidates checked: 176 of 240"));
}

// The sidebar's figures are the processing screen's while a run works, the recoverable clips after it.
TEST(ProjectFigures, TheSidebarSaysWhatTheProcessingScreenSays) {
    auto clip = [](const QString& id, qint64 size, const QString& disposition) {
        RecoveredClip c;
        c.id = id;
        c.size = size;
        c.resultDisposition = disposition;
        return c;
    };
    AppState state;
    EXPECT_FALSE(projectFigures(state).shown) << "nothing listed yet";
    state.recoveredClips = ClipList(QList<RecoveredClip>{
        clip("a", 1000, "pending"), clip("b", 500, "recoverable"), clip("c", 250, "unrecoverable")});
    state.isProcessing = true;
    ProcessingState checking;
    checking.phase = ProcessingPhase::generatingThumbnails;
    checking.totalClips = 3;
    state.processingState = checking;
    const ProjectFigures running = projectFigures(state);
    EXPECT_TRUE(running.shown);
    EXPECT_EQ(running.clips, 3) << "the listed clips the screen's Candidates Found counts, not yet decided";
    EXPECT_EQ(running.bytes, 1750);
    state.isProcessing = false;
    const ProjectFigures done = projectFigures(state);
    EXPECT_EQ(done.clips, 1) << "after the run: the clips that can be recovered";
    EXPECT_EQ(done.bytes, 500);
}

// The previews and the identification of the cameras share the last phase's range: the bar never runs
// back, Clips Analyzed never drops and ends at the clips of the list.
TEST(FinishingPhase, TheTwoStepsShareOneRange) {
    struct Step {
        bool previews;
        qint64 done;
        qint64 total;
    };
    struct Case {
        const char* name;
        qint64 clips;
        qint64 need;
        std::vector<Step> road;
    };
    const std::vector<Case> cases = {
        {"every clip needs a preview, the classifier looks at 4",
         204,
         204,
         {{true, 0, 0}, {true, 100, 0}, {true, 204, 0}, {false, 0, 0}, {false, 1, 4}, {false, 4, 4}}},
        {"the classifier looks at every clip",
         72,
         72,
         {{true, 0, 0}, {true, 60, 0}, {true, 72, 0}, {false, 0, 72}, {false, 30, 72}, {false, 72, 72}}},
        {"no clip needs a preview", 10, 0, {{false, 0, 0}, {false, 5, 10}, {false, 10, 10}}},
        {"the classifier has no clip to look at", 30, 20, {{true, 0, 0}, {true, 20, 0}, {false, 0, 0}}},
    };
    for (const Case& c : cases) {
        FinishingPhase phase(c.clips, c.clips / 2, c.need);
        ProcessingState shown;
        double bar = 0.0;
        qint64 analyzed = 0;
        for (const Step& step : c.road) {
            shown = step.previews ? phase.previews(en, step.done, shown)
                                  : phase.classified(en, step.done, step.total, shown);
            EXPECT_GE(shown.progress, bar) << c.name << " at " << step.done;
            EXPECT_GE(shown.clipsAnalyzed, analyzed) << c.name << " at " << step.done;
            EXPECT_EQ(shown.totalClips, step.previews ? c.need : c.clips) << c.name;
            EXPECT_EQ(shown.phaseNumber, 4);
            EXPECT_FALSE(shown.progressIndeterminate) << c.name;
            bar = shown.progress;
            analyzed = shown.clipsAnalyzed;
        }
        shown = phase.identified(en, shown);
        EXPECT_GE(shown.progress, bar) << c.name;
        EXPECT_GE(shown.clipsAnalyzed, analyzed) << c.name;
        bar = shown.progress;
        analyzed = shown.clipsAnalyzed;
        EXPECT_DOUBLE_EQ(bar, 1.0) << c.name;
        EXPECT_EQ(analyzed, c.clips) << c.name;
        EXPECT_EQ(shown.message, QStringLiteral("Identifying cameras…"));
    }
}

TEST(BytesText, Table) {
    const std::vector<std::pair<qint64, QString>> cases = {{0, QStringLiteral("0 KB")},
                                                           {512, QStringLiteral("1 KB")},
                                                           {1048575, QStringLiteral("1024 KB")},
                                                           {1048576, QStringLiteral("1.0 MB")},
                                                           {1073741823, QStringLiteral("1024.0 MB")},
                                                           {1073741824, QStringLiteral("1.00 GB")}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(_bytesText(bytes), text) << bytes;
}

TEST(ElapsedText, Table) {
    EXPECT_EQ(_elapsedText(59900ms), QStringLiteral("00:59"));
    EXPECT_EQ(_elapsedText(187s), QStringLiteral("03:07"));
    EXPECT_EQ(_elapsedText(100min), QStringLiteral("100:00"));
    EXPECT_EQ(_elapsedText(0ms), QStringLiteral("00:00"));
}

}  // namespace

#include "workflows/scans/scoped_image_scan.h"

namespace {

// The scan's progress tick runs from a timer: whatever the query throws is read as no progress, and a
// progress that arrives is handed on unchanged.
TEST(ScanProgressTick, AThrowingQueryIsReadAsNoProgress) {
    using Query = std::function<std::optional<ScanProgressStatus>(const QString&)>;
    const ScanProgressStatus answer = record(ScanStage::carving, 10, 100);
    struct Case {
        const char* name;
        Query query;
        std::optional<ScanProgressStatus> expected;
    };
    const Case cases[] = {
        {"answer", [&](const QString&) { return std::optional<ScanProgressStatus>(answer); }, answer},
        {"none", [](const QString&) { return std::optional<ScanProgressStatus>(); }, std::nullopt},
        {"standard exception",
         [](const QString&) -> std::optional<ScanProgressStatus> {
             throw std::runtime_error("Core not initialised");
         },
         std::nullopt},
        {"anything else", [](const QString&) -> std::optional<ScanProgressStatus> { throw 42; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<ScanProgressStatus> got;
        EXPECT_NO_THROW(got = readScanProgress(c.query, QStringLiteral("p"))) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
