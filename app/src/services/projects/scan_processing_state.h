#pragma once

#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <optional>

#include "core_records.h"
#include "models/processing_state.h"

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
    if (carving)
        state.recentActivity << messages.homeActivityScanned(_bytesText(scanned), _bytesText(total),
                                                             _bytesText(rate));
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
    // left as it is.
    ProcessingState place(ProcessingState state,
                          const std::optional<core_bridge::ScanProgressStatus>& progress);

  private:
    double _shown = 0.0;
};
