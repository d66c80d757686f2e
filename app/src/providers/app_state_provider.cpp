#include "providers/app_state_provider.h"

#include "core_bridge/core_exceptions.h"
#include "services/diagnostics/diagnostic_log.h"

const state::NotifierProvider<AppStateNotifier> appStateProvider(QStringLiteral("appState"), [] {
    return std::make_shared<AppStateNotifier>();
});

namespace {

void keepLast(QStringList& lines, int limit) {
    if (lines.size() > limit) lines = lines.mid(lines.size() - limit);
}

}  // namespace

QSet<QString> recoverableSelection(const QSet<QString>& ids, const ClipList& clips) {
    if (ids.isEmpty()) return {};
    qsizetype recoverable = 0;
    for (const auto& clip : clips)
        if (clip.isRecoverableResult() && ids.contains(clip.id)) ++recoverable;
    // Selecting everything is common; the set is then shared instead of rebuilt.
    if (recoverable == ids.size()) return ids;
    QSet<QString> kept;
    kept.reserve(recoverable);
    for (const auto& clip : clips)
        if (clip.isRecoverableResult() && ids.contains(clip.id)) kept.insert(clip.id);
    return kept;
}

AppState AppStateNotifier::build() {
    _cancellation = ref().read(visitCancellationProvider);
    return AppState{};
}

bool AppStateNotifier::isCurrentSession(qint64 generation, const QString& projectId) const {
    const auto& project = state().selectedProject;
    return project && generation == _sessionGeneration && project->id == projectId;
}

void AppStateNotifier::cancelThumbnailWork() {
    ++_thumbnailCancelGeneration;
    if (_cancellation.cancelThumbnailWork) _cancellation.cancelThumbnailWork();
}

void AppStateNotifier::cancelVisitWork(bool includeRawDeviceStart) {
    cancelThumbnailWork();
    if (const auto& project = state().selectedProject) {
        if (_cancellation.cancelClassifierRun) _cancellation.cancelClassifierRun(project->id);
        if (includeRawDeviceStart && _cancellation.cancelPendingRawDeviceStart) {
            _cancellation.cancelPendingRawDeviceStart(project->id);
        }
    }
}

void AppStateNotifier::resetActivityFeed() {
    _finishedActivity.clear();
    _pendingActivity.clear();
    _lastPublishedActivity.clear();
    _lastPhaseKey.reset();
}

void AppStateNotifier::openProject(const Project& project) {
    cancelVisitWork(true);
    ++_sessionGeneration;
    resetActivityFeed();
    setState(state().copyWith({.currentScreen = AppScreen::projectLoading,
                               .selectedProject = project,
                               .selectedClipIds = QSet<QString>{},
                               .recoveredClips = ClipList{},
                               .isProcessing = false,
                               .scanPipelineActive = false,
                               .isLoadingProject = true,
                               .isCancellationRequested = false,
                               .isStoppingScan = false,
                               .previewAvailability = PreviewAvailability::available,
                               .scanSourceInUse = false,
                               .scanSourceHolder = DriveHolder::nobody,
                               .clearProcessingState = true}));
}

void AppStateNotifier::closeProject() {
    cancelVisitWork(true);
    ++_sessionGeneration;
    resetActivityFeed();
    setState(state().copyWith({.currentScreen = AppScreen::projectList,
                               .selectedClipIds = QSet<QString>{},
                               .recoveredClips = ClipList{},
                               .isProcessing = false,
                               .scanPipelineActive = false,
                               .isCancellationRequested = false,
                               .isStoppingScan = false,
                               .previewAvailability = PreviewAvailability::available,
                               .scanSourceInUse = false,
                               .scanSourceHolder = DriveHolder::nobody,
                               .clearProcessingState = true,
                               .clearProject = true}));
}

void AppStateNotifier::cancelProjectOpen() {
    _openCancelledGeneration = _sessionGeneration;
    cancelVisitWork(false);
}

qint64 AppStateNotifier::beginResultRetry(const QString& projectId) {
    const auto& project = state().selectedProject;
    if (!project || project->id != projectId) {
        throw StateError(QStringLiteral("result retry belongs to the selected project"));
    }
    ++_sessionGeneration;
    _openCancelledGeneration.reset();
    return _sessionGeneration;
}

void AppStateNotifier::startProcessing(qint64 totalClips, const QString& message, qint64 filenamesRecovered,
                                       std::optional<PreviewAvailability> previewAvailability) {
    resetActivityFeed();
    ProcessingState fresh;
    fresh.message = message;
    fresh.totalClips = totalClips;
    fresh.filenamesRecovered = filenamesRecovered;
    setState(state().copyWith({.currentScreen = AppScreen::processing,
                               .selectedClipIds = QSet<QString>{},
                               .recoveredClips = ClipList{},
                               .isProcessing = true,
                               .scanPipelineActive = true,
                               .isLoadingProject = false,
                               .isStoppingScan = false,
                               .processingState = fresh,
                               .previewAvailability = previewAvailability}));
}

void AppStateNotifier::updateProcessingState(const ProcessingState& next) {
    const std::pair<std::optional<int>, ProcessingPhase> key{next.phaseNumber, next.phase};
    QStringList incoming = next.recentActivity;

    if (!_lastPublishedActivity.isEmpty() && incoming.size() >= _lastPublishedActivity.size() &&
        std::equal(_lastPublishedActivity.begin(), _lastPublishedActivity.end(), incoming.begin())) {
        incoming = incoming.mid(_lastPublishedActivity.size());
    }

    if (_lastPhaseKey && *_lastPhaseKey != key) {
        for (const auto& line : std::as_const(_pendingActivity)) {
            if (!line.isEmpty() && !_finishedActivity.contains(line)) _finishedActivity.append(line);
        }
        keepLast(_finishedActivity, kActivityLimit);
        _pendingActivity.clear();
    }
    _lastPhaseKey = key;

    for (const auto& line : std::as_const(incoming)) {
        if (line.isEmpty() || _pendingActivity.contains(line) || _finishedActivity.contains(line)) continue;
        _pendingActivity.append(line);
    }
    keepLast(_pendingActivity, kActivityLimit);

    QStringList published = _finishedActivity + _pendingActivity;
    keepLast(published, kActivityLimit);
    _lastPublishedActivity = published;

    ProcessingState merged = next;
    merged.recentActivity = published;
    setState(state().copyWith({.processingState = merged}));
}

void AppStateNotifier::finishProcessing() {
    resetActivityFeed();
    setState(state().copyWith({.currentScreen = AppScreen::clipsGrid,
                               .isProcessing = false,
                               .scanPipelineActive = false,
                               .isCancellationRequested = false,
                               .isStoppingScan = false}));
}

void AppStateNotifier::cancelProcessing() {
    cancelThumbnailWork();
    ++_cancelGeneration;
    // A scan's core stops in its own time, and only then are the clips it keeps loaded: until the
    // scan's run ends, the window says it is stopping rather than showing a project with no clips.
    // The run's own cancel, once the core has stopped, ends that.
    const bool stopping = state().scanPipelineActive;
    AppStateChanges changes{.currentScreen = AppScreen::clipsGrid,
                            .isProcessing = false,
                            .scanPipelineActive = false,
                            .isCancellationRequested = stopping,
                            .isStoppingScan = stopping};
    if (const auto& processing = state().processingState)
        changes.processingState = processing->copyWith({.canCancel = false});
    setState(state().copyWith(changes));
}

void AppStateNotifier::cancelScanning() {
    cancelThumbnailWork();
    setState(state().copyWith({.currentScreen = AppScreen::clipsGrid,
                               .scanPipelineActive = false,
                               .isCancellationRequested = false,
                               .isStoppingScan = false}));
}

void AppStateNotifier::requestCancellation() {
    cancelThumbnailWork();
    setState(state().copyWith({.isCancellationRequested = true}));
}

void AppStateNotifier::setRecoveredClips(const ClipList& clips,
                                         std::optional<PreviewAvailability> previewAvailability) {
    setState(state().copyWith({.currentScreen = AppScreen::clipsGrid,
                               .selectedClipIds = recoverableSelection(state().selectedClipIds, clips),
                               .recoveredClips = clips,
                               .isLoadingProject = false,
                               .previewAvailability = previewAvailability}));
}

void AppStateNotifier::refreshClipFacts(const QList<RecoveredClip>& fresh) {
    if (fresh.isEmpty() || state().recoveredClips.isEmpty()) return;
    const auto merged = withFreshFacts(state().recoveredClips, fresh);
    setState(state().copyWith({.selectedClipIds = recoverableSelection(state().selectedClipIds, merged),
                               .recoveredClips = merged}));
}

void AppStateNotifier::applyBackgroundReload(const QList<RecoveredClip>& clips) {
    if (state().isProcessing) {
        refreshClipFacts(clips);
    } else {
        setRecoveredClips(clips);
    }
}

void AppStateNotifier::updateClipThumbnails(const QHash<QString, std::optional<QByteArray>>& thumbnails) {
    if (thumbnails.isEmpty()) return;
    // Rows found through the index; the bytes are shared, not copied.
    QList<qsizetype> rows;
    rows.reserve(thumbnails.size());
    for (auto it = thumbnails.constBegin(); it != thumbnails.constEnd(); ++it) {
        if (const auto row = state().rowOf(it.key())) rows.append(*row);
    }
    if (rows.isEmpty()) return;
    std::sort(rows.begin(), rows.end());
    // Only the changed rows are new clips; the list shares every other row with the previous state.
    ClipList clips = state().recoveredClips;
    for (const qsizetype row : rows) {
        RecoveredClip clip = clips[row];
        const auto& value = *thumbnails.constFind(clip.id);
        if (value.has_value()) {
            clip.thumbnailData = *value;
        } else {
            clip.thumbnailFailed = true;
        }
        clips.replace(row, std::move(clip));
    }
    setState(state().copyWith({.recoveredClips = clips, .thumbnailRows = rows}));
}

void AppStateNotifier::updateLoadingProgress(const QString& message, double fraction) {
    setState(state().copyWith({.loadingProgress = clampFraction(fraction), .loadingMessage = message}));
}

void AppStateNotifier::setScanSourceInUse(qint64 generation, const QString& projectId, bool inUse,
                                          DriveHolder holder) {
    if (!isCurrentSession(generation, projectId)) return;
    setState(state().copyWith(
        {.scanSourceInUse = inUse, .scanSourceHolder = inUse ? holder : DriveHolder::nobody}));
}

void AppStateNotifier::toggleClipSelection(const QString& clipId) {
    QSet<QString> selection = state().selectedClipIds;
    if (selection.remove(clipId)) {
        setState(state().copyWith({.selectedClipIds = selection}));
        return;
    }
    for (const auto& clip : state().recoveredClips) {
        if (clip.id == clipId && clip.isRecoverableResult()) {
            selection.insert(clipId);
            setState(state().copyWith({.selectedClipIds = selection}));
            return;
        }
    }
}

void AppStateNotifier::selectClips(const QSet<QString>& ids) {
    setState(state().copyWith({.selectedClipIds = recoverableSelection(ids, state().recoveredClips)}));
}

void AppStateNotifier::deselectAll() { setState(state().copyWith({.selectedClipIds = QSet<QString>{}})); }

void AppStateNotifier::setError(const QString& message) {
    DiagnosticLog::_write(message);
    setState(state().copyWith({.errorMessage = message}));
}

void AppStateNotifier::clearError() { setState(state().copyWith({.clearError = true})); }
