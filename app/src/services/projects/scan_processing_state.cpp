#include "services/projects/scan_processing_state.h"

#include <limits>

#include "app_localizations.h"
#include "utils/format.h"

namespace scan_progress_detail {

QString _bytesText(qint64 bytes) {
    constexpr qint64 mib = 1048576;
    constexpr qint64 gib = 1073741824;
    if (bytes >= gib)
        return format_detail::fixedDecimals(static_cast<double>(bytes) / gib, 2) + QStringLiteral(" GB");
    if (bytes < mib)
        return format_detail::fixedDecimals(static_cast<double>(bytes) / 1024.0, 0) + QStringLiteral(" KB");
    return format_detail::fixedDecimals(static_cast<double>(bytes) / mib, 1) + QStringLiteral(" MB");
}

QString _elapsedText(std::chrono::milliseconds elapsed) {
    const qint64 seconds =
        std::max<qint64>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qint64 narrowed(quint64 value) {
    constexpr quint64 largest = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(std::min(value, largest));
}

}  // namespace scan_progress_detail

namespace {

struct StageRange {
    double start;
    double end;
};

// Where each stage lies within the phase, in the order the core runs them: reading the source takes
// most of the time; the finishing steps after the search (salvage, loading) close the range.
StageRange rangeOf(core_bridge::ScanStage stage) {
    using core_bridge::ScanStage;
    switch (stage) {
        case ScanStage::preparing:
            return {0.00, 0.04};
        case ScanStage::indexing:
            return {0.04, 0.06};
        case ScanStage::carving:
            return {0.06, 0.66};
        case ScanStage::orphanDirectory:
            return {0.66, 0.72};
        case ScanStage::orphanUtf16:
            return {0.72, 0.74};
        case ScanStage::filenames:
            return {0.74, 0.76};
        case ScanStage::validating:
            return {0.76, 0.80};
        case ScanStage::classifying:
            return {0.80, 0.81};
        case ScanStage::planningDeleted:
            return {0.81, 0.82};
        case ScanStage::evaluatingDeleted:
            return {0.82, 0.84};
        case ScanStage::evaluatingContinuation:
            return {0.84, 0.86};
        case ScanStage::continuation:
            return {0.86, 0.87};
        case ScanStage::matchingNames:
            return {0.87, 0.88};
        case ScanStage::applyingNames:
            return {0.88, 0.89};
        case ScanStage::inferring:
            return {0.89, 0.90};
        case ScanStage::salvaging:
            return {0.90, 0.98};
        case ScanStage::loading:
            return {0.98, 1.00};
    }
    return {0.0, 0.0};
}

}  // namespace

ProcessingState FindingPhaseFraction::place(ProcessingState state,
                                            const std::optional<core_bridge::ScanProgressStatus>& progress) {
    if (!progress) return state;
    double within = state.phaseProgress.value_or(0.0);
    // The read of the source counts its bytes, not a stage total.
    if (progress->stage == core_bridge::ScanStage::carving)
        within = state.totalBytes > 0 ? clampFraction(static_cast<double>(state.bytesScanned) /
                                                      static_cast<double>(state.totalBytes))
                                      : 0.0;
    using core_bridge::ScanStage;
    // The search counts its deleted candidates when it matches their names and again when it checks
    // them: from the step's first count on, they are in hand beside the clips listed before.
    const bool countsCandidates =
        progress->stage == ScanStage::filenames || progress->stage == ScanStage::validating;
    if (countsCandidates && progress->stageTotal && _stage != progress->stage)
        _candidates =
            std::max(_candidates, state.clipsFound + scan_progress_detail::narrowed(*progress->stageTotal));
    _stage = progress->stage;
    _candidates = std::max(_candidates, state.clipsFound);
    state.clipsFound = _candidates;
    const StageRange range = rangeOf(progress->stage);
    _shown = std::max(_shown, range.start + (range.end - range.start) * clampFraction(within));
    state.phaseProgress = _shown;
    // Where the phase stands is known whichever stage runs: the bar shows it and its percentage.
    state.progressIndeterminate = false;
    if (state.totalBytes > 0) {
        _bytesScanned = state.bytesScanned;
        _totalBytes = state.totalBytes;
    } else if (_totalBytes > 0) {
        state.bytesScanned = _bytesScanned;
        state.totalBytes = _totalBytes;
    }
    return state;
}

ProjectFigures projectFigures(const AppState& state) {
    ProjectFigures figures;
    if (state.recoveredClips.isEmpty()) return figures;
    figures.shown = true;
    const bool running = state.isProcessing && state.processingState &&
                         state.processingState->phase != ProcessingPhase::scanning;
    if (running) {
        // Listed, not yet decided: the processing screen counts them all.
        figures.clips = state.processingState->totalClips;
        for (const RecoveredClip& clip : state.recoveredClips) figures.bytes += clip.size;
        return figures;
    }
    const ClipRows recoverable = recoverableResults(state.recoveredClips);
    figures.clips = recoverable.size();
    for (const RecoveredClip& clip : recoverable) figures.bytes += clip.size;
    return figures;
}

// The catalogue is the messages object the screens pass.
template ProcessingState scanProcessingState<AppLocalizations>(
    const AppLocalizations&, const std::optional<core_bridge::ScanProgressStatus>&, qint64,
    std::chrono::milliseconds, const ScanProgressExtras&);
