#pragma once

#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <optional>

#include "core_records.h"
#include "models/app_state.h"
#include "models/processing_state.h"
#include "utils/format.h"

// The first phase of a scan, "Finding clips", from the core's scan progress record.
// Messages is the catalogue of the current locale (AppLocalizations); its keys name the texts used.

namespace scan_progress_detail {

// From 1 GiB: GiB with two decimals; below 1 MiB: whole KiB (0 gives "0 KB"); otherwise MiB with one decimal.
QString _bytesText(qint64 bytes);
// Whole minutes with at least two digits, ":", and the seconds within the minute.
QString _elapsedText(std::chrono::milliseconds elapsed);

qint64 narrowed(quint64 value);

template <typename Messages>
QString stageTitle(const Messages& m, const std::optional<core_bridge::ScanProgressStatus>& progress) {
    using core_bridge::ScanStage;
    if (!progress) return m.processingPreparingScan();
    switch (progress->stage) {
        case ScanStage::preparing:
            return m.scanStagePreparing();
        case ScanStage::carving:
            return m.homeScanningSignatures();
        case ScanStage::filenames:
            return m.scanStageFilenames();
        case ScanStage::validating:
            return m.homeCheckingDeleted();
        case ScanStage::classifying:
            return m.scanStageClassifying();
        case ScanStage::planningDeleted:
            return m.scanStagePlanningDeleted();
        case ScanStage::evaluatingDeleted:
            return m.scanStageEvaluatingDeleted();
        case ScanStage::salvaging:
            return m.scanStageSalvaging();
        case ScanStage::indexing:
            return m.scanStageIndexing();
        case ScanStage::evaluatingContinuation:
            return m.scanStageEvaluatingContinuation();
        case ScanStage::continuation:
            return m.scanStageContinuation();
        case ScanStage::orphanDirectory:
            return m.scanStageOrphanDirectory();
        case ScanStage::orphanUtf16:
            return m.scanStageOrphanUtf16();
        case ScanStage::matchingNames:
            return m.scanStageMatchingNames();
        case ScanStage::applyingNames:
            return m.scanStageApplyingNames();
        case ScanStage::inferring:
            return m.scanStageInferring();
        case ScanStage::loading:
            return m.scanStageLoading();
    }
    return m.processingPreparingScan();
}

}  // namespace scan_progress_detail

struct ScanProgressExtras {
    std::optional<core_bridge::DeletedValidationProgress> deletedStatus;
    qint64 encryptedFound = 0;
    QStringList extraActivity;
    qint64 fallbackTotalBytes = 0;
};

template <typename Messages>
ProcessingState scanProcessingState(const Messages& messages,
                                    const std::optional<core_bridge::ScanProgressStatus>& progress,
                                    qint64 clipsFound, std::chrono::milliseconds elapsed,
                                    const ScanProgressExtras& extras = {}) {
    using core_bridge::ScanStage;
    using namespace scan_progress_detail;

    const QString elapsedText = _elapsedText(elapsed);
    const qint64 recordTotal = progress ? narrowed(progress->totalBytes) : 0;
    const qint64 total = recordTotal > 0 ? recordTotal : extras.fallbackTotalBytes;
    const qint64 scanned = progress ? narrowed(progress->bytesScanned) : 0;
    const bool carving = progress && progress->stage == ScanStage::carving;
    const QString title = stageTitle(messages, progress);
    const double byteFraction =
        total >= 1 ? std::clamp(static_cast<double>(scanned) / static_cast<double>(total), 0.0, 1.0) : 0.0;
    const qint64 rate = carving ? narrowed(progress->bytesPerSecond) : 0;

    qint64 done = progress ? narrowed(progress->stageDone) : 0;
    std::optional<qint64> stageTotal;
    if (progress && progress->stageTotal) stageTotal = narrowed(*progress->stageTotal);
    if (progress && extras.deletedStatus) {
        const auto& deleted = *extras.deletedStatus;
        if (progress->stage == ScanStage::validating && deleted.candidatesTotal > 0) {
            done = deleted.candidatesChecked;
            stageTotal = deleted.candidatesTotal;
        } else if (progress->stage == ScanStage::indexing && deleted.freeSpaceTotal > 0) {
            done = deleted.freeSpaceIndexed;
            stageTotal = deleted.freeSpaceTotal;
        }
    }
    const qint64 shownDone = stageTotal ? std::clamp<qint64>(done, 0, std::max<qint64>(*stageTotal, 0))
                                        : std::clamp<qint64>(done, 0, std::max<qint64>(done, 0));

    std::optional<double> phaseProgress;
    if (carving) {
        if (total >= 1) phaseProgress = byteFraction;
    } else if (stageTotal) {
        phaseProgress =
            *stageTotal == 0
                ? 1.0
                : std::clamp(static_cast<double>(shownDone) / static_cast<double>(*stageTotal), 0.0, 1.0);
    }

    QString stageLine = title;
    if (!carving && phaseProgress) {
        const bool bytes =
            progress->stage == ScanStage::orphanDirectory || progress->stage == ScanStage::orphanUtf16;
        const QString doneText = bytes ? _bytesText(shownDone) : QString::number(shownDone);
        const QString totalText = bytes ? _bytesText(*stageTotal) : QString::number(*stageTotal);
        stageLine = messages.scanStageWork(title, doneText, totalText);
    }

    ProcessingState state;
    state.phase = ProcessingPhase::scanning;
    state.progressIndeterminate = !phaseProgress.has_value();
    state.phaseProgress = carving ? std::nullopt : phaseProgress;
    state.progress = byteFraction * 0.14;
    state.message = carving ? messages.homeMessageWithElapsed(title, elapsedText) : stageLine;
    // In the one size format the statistics write, so that the log and the figures agree.
    if (carving)
        state.recentActivity << messages.homeActivityScanned(formatBytes(scanned), formatBytes(total),
                                                             formatBytes(rate));
    state.recentActivity << messages.homeActivityElapsedLine(elapsedText) << stageLine;
    state.recentActivity += extras.extraActivity;
    state.canCancel = true;
    state.phaseNumber = 1;
    state.phaseTotal = 4;
    state.phaseTitle = messages.processingPipelineFinding();
    state.bytesScanned = scanned;
    state.totalBytes = total;
    state.clipsFound = clipsFound;
    state.encryptedFound = extras.encryptedFound;
    return state;
}

// The first phase's sub-steps (the core's stages, the read of the source among them) placed on one
// range, so that its bar never runs back when the next stage starts its own count or a stage comes
// again. One per run.
class FindingPhaseFraction {
  public:
    // The state with its phase progress placed on the phase's range; a state without a record is
    // left as it is. The bar then always has a value, and a stage that reads no bytes (finishing the
    // results) keeps the search's figures.
    ProcessingState place(ProcessingState state,
                          const std::optional<core_bridge::ScanProgressStatus>& progress);

    // The same; once the read of the source is over, the log also ends on its last figures, those the
    // statistics show.
    template <typename Messages>
    ProcessingState place(const Messages& messages, ProcessingState state,
                          const std::optional<core_bridge::ScanProgressStatus>& progress) {
        const bool carving = progress && progress->stage == core_bridge::ScanStage::carving;
        if (carving) _searchRate = scan_progress_detail::narrowed(progress->bytesPerSecond);
        ProcessingState placed = place(std::move(state), progress);
        if (!carving && _searchRate && placed.totalBytes > 0)
            placed.recentActivity << messages.homeActivityScanned(
                formatBytes(placed.bytesScanned), formatBytes(placed.totalBytes), formatBytes(*_searchRate));
        return placed;
    }

    // The search has ended: its source was read to the end, and the state says so in its figures and,
    // after a read that was seen, in the log.
    template <typename Messages>
    ProcessingState searched(const Messages& messages, ProcessingState state) {
        if (_totalBytes <= 0) return state;
        _bytesScanned = _totalBytes;
        state.bytesScanned = _bytesScanned;
        state.totalBytes = _totalBytes;
        if (_searchRate)
            state.recentActivity << messages.homeActivityScanned(
                formatBytes(_bytesScanned), formatBytes(_totalBytes), formatBytes(*_searchRate));
        return state;
    }

  private:
    double _shown = 0.0;
    qint64 _bytesScanned = 0;
    qint64 _totalBytes = 0;
    std::optional<qint64> _searchRate;
    // The candidates the search has in hand: the clips it listed, and the deleted ones it matches and
    // checks from the moment it counts them, so that the figure moves with the line beside it.
    qint64 _candidates = 0;
    std::optional<core_bridge::ScanStage> _stage;
};

// The finish's steps around the check of deleted clips, as the second phase ("Preparing clips and
// keys"): its line is the core's step, its bar and Clips Analyzed move with that step's count and
// never run back.
template <typename Messages>
ProcessingState preparingPhaseState(const Messages& messages, const core_bridge::ScanProgressStatus& record,
                                    qint64 clips, qint64 filenames, const ProcessingState& previous) {
    const ProcessingState step = scanProcessingState(messages, record, record.clipsFound, {});
    const bool samePhase = previous.phaseNumber == 2 && !previous.isValidatingDeleted &&
                           previous.phase != ProcessingPhase::scanning;
    ProcessingState state;
    state.phase = ProcessingPhase::generatingThumbnails;
    state.phaseNumber = 2;
    state.phaseTotal = 4;
    state.phaseTitle = messages.processingPipelinePreparing();
    state.message = step.message;
    state.recentActivity = {step.message};
    if (step.phaseProgress) {
        state.progress = samePhase ? std::max(previous.progress, *step.phaseProgress) : *step.phaseProgress;
    } else {
        // A step without a count keeps the bar where the phase had it, or runs it without a value.
        state.progress = samePhase ? previous.progress : 0.0;
        state.progressIndeterminate = !samePhase || previous.progressIndeterminate;
    }
    // The core counts the clips it salvages against the list: Clips Analyzed says the same number.
    const qint64 done = record.stageTotal && static_cast<qint64>(*record.stageTotal) == clips
                            ? std::clamp<qint64>(scan_progress_detail::narrowed(record.stageDone), 0, clips)
                            : 0;
    state.clipsAnalyzed = samePhase ? std::max(previous.clipsAnalyzed, done) : done;
    state.totalClips = clips;
    state.filenamesRecovered = filenames;
    state.clipsFound = previous.clipsFound;
    state.encryptedFound = previous.encryptedFound;
    return state;
}

// The check of deleted clips that finishes the results, as its own phase ("Checking and recovering
// footage"): its bar and its figures count the clips decoded, so that the longest step of a drive
// with many deleted clips gets the whole bar.
template <typename Messages>
ProcessingState deletedCheckState(const Messages& messages,
                                  const core_bridge::DeletedValidationProgress& check, qint64 clips,
                                  qint64 filenames, const ProcessingState& previous) {
    const qint64 total = std::max<qint64>(check.candidatesTotal, 0);
    const bool samePhase = previous.phaseNumber == 3 && previous.isValidatingDeleted;
    // The line and Clips Analyzed say one number, and it never drops.
    const qint64 counted = std::clamp<qint64>(check.candidatesChecked, 0, total);
    const qint64 done =
        samePhase ? std::clamp<qint64>(std::max(previous.clipsAnalyzed, counted), 0, total) : counted;
    ProcessingState state;
    state.phase = ProcessingPhase::generatingThumbnails;
    state.isValidatingDeleted = true;
    state.phaseNumber = 3;
    state.phaseTotal = 4;
    state.phaseTitle = messages.processingPipelineChecking();
    state.message = messages.processingDeletedValidationProgress(done, total);
    // The log names the step; the count is in the line above the bar.
    state.recentActivity = {messages.processingPipelineChecking()};
    const double fraction = total == 0 ? 1.0 : double(done) / double(total);
    state.progress = samePhase ? std::max(previous.progress, fraction) : fraction;
    state.totalClips = clips;
    state.filenamesRecovered = filenames;
    state.clipsAnalyzed = done;
    state.clipsFound = previous.clipsFound;
    state.encryptedFound = previous.encryptedFound;
    return state;
}

// The last phase's two steps, the previews and the identification of the cameras, on one range of
// the bar in proportion to their clips; Clips Analyzed never drops and ends at the run's clips.
class FinishingPhase {
  public:
    FinishingPhase(qint64 clips, qint64 filenames, qint64 previewsNeeded)
        : _clips(clips), _filenames(filenames), _previewsNeeded(std::max<qint64>(previewsNeeded, 0)) {}

    template <typename Messages>
    ProcessingState previews(const Messages& messages, qint64 made, const ProcessingState& previous) {
        _previewsDone = std::clamp<qint64>(made, 0, _previewsNeeded);
        ProcessingState state = next(messages, messages.scanStagePreviews(), previous);
        // The previews count the clips that need one; the identification every clip.
        state.totalClips = _previewsNeeded;
        state.thumbnailsGenerated = std::max(_previewsDone, previous.thumbnailsGenerated);
        _analyzed = std::max(_analyzed, _previewsDone);
        state.clipsAnalyzed = _analyzed;
        return state;
    }

    // done of total: the classifier's own count of the clips it looks at (total 0 until it knows).
    template <typename Messages>
    ProcessingState classified(const Messages& messages, qint64 done, qint64 total,
                               const ProcessingState& previous) {
        _previewsDone = _previewsNeeded;
        if (total > 0) {
            _classifyTotal = total;
            _classified = std::clamp<qint64>(done, 0, total);
            // The clips the classifier does not look at are settled already.
            _analyzed = std::max(_analyzed, std::clamp<qint64>(_clips - (total - _classified), 0, _clips));
        }
        ProcessingState state = next(messages, messages.scanStageClassifying(), previous);
        state.thumbnailsGenerated = previous.thumbnailsGenerated;
        state.clipsAnalyzed = _analyzed;
        return state;
    }

    // The cameras are identified: every clip of the list is through the phase.
    template <typename Messages>
    ProcessingState identified(const Messages& messages, const ProcessingState& previous) {
        _previewsDone = _previewsNeeded;
        _classifyTotal = _classifyTotal.value_or(0);
        _classified = *_classifyTotal;
        _analyzed = _clips;
        _shown = 1.0;
        ProcessingState state = next(messages, messages.scanStageClassifying(), previous);
        state.thumbnailsGenerated = previous.thumbnailsGenerated;
        state.clipsAnalyzed = _analyzed;
        return state;
    }

  private:
    template <typename Messages>
    ProcessingState next(const Messages& messages, const QString& message, const ProcessingState& previous) {
        // Until the classifier counts its clips, every clip of the list is reckoned its work.
        const qint64 classifyWork = _classifyTotal.value_or(_clips);
        const qint64 work = _previewsNeeded + classifyWork;
        const double position = work == 0 ? 0.0 : double(_previewsDone + _classified) / double(work);
        _shown = std::max(_shown, clampFraction(position));
        ProcessingState state;
        state.phase = ProcessingPhase::generatingThumbnails;
        state.progress = _shown;
        state.message = message;
        // The log follows the steps of this phase rather than ending on the search's lines.
        state.recentActivity = {message};
        state.totalClips = _clips;
        state.filenamesRecovered = _filenames;
        state.phaseNumber = 4;
        state.phaseTotal = 4;
        state.phaseTitle = messages.processingPipelineFinishing();
        state.clipsFound = previous.clipsFound;
        state.encryptedFound = previous.encryptedFound;
        return state;
    }

    qint64 _clips;
    qint64 _filenames;
    qint64 _previewsNeeded;
    qint64 _previewsDone = 0;
    qint64 _classified = 0;
    std::optional<qint64> _classifyTotal;
    qint64 _analyzed = 0;
    double _shown = 0.0;
};

// The open project's figures in the sidebar. While a run works they are the processing screen's: the
// clips it counts and the size of those listed, hidden until the run has listed any; after it, the
// clips that can be recovered.
struct ProjectFigures {
    bool shown = false;
    qint64 clips = 0;
    qint64 bytes = 0;
};
ProjectFigures projectFigures(const AppState& state);
