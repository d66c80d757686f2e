/*
 * Finds recovered clips by id through a hash index and derives new states from a set of changes.
 * copyWith copies the state, overwrites the fields that the changes carry, and keeps clipIndex,
 * clipFactsRevision and changedThumbnailRows in step with the clip list. rowOf and clipById depend
 * on the index matching recoveredClips row for row.
 */
#include "models/app_state.h"

std::optional<qsizetype> AppState::rowOf(const QString& clipId) const {
    if (!clipIndex) return std::nullopt;
    const auto it = clipIndex->constFind(clipId);
    if (it == clipIndex->constEnd()) return std::nullopt;
    return *it;
}

// The pointer refers into this state's own list and must not outlive it. An unknown id gives
// nullptr.
const RecoveredClip* AppState::clipById(const QString& clipId) const {
    const auto row = rowOf(clipId);
    return row ? &recoveredClips[*row] : nullptr;
}

namespace {

std::shared_ptr<const QHash<QString, qsizetype>> indexOf(const ClipList& clips) {
    auto index = std::make_shared<QHash<QString, qsizetype>>();
    index->reserve(clips.size());
    // With duplicate ids the first row wins: a, b, a maps a to row 0.
    for (qsizetype row = 0; row < clips.size(); ++row)
        if (!index->contains(clips[row].id)) index->insert(clips[row].id, row);
    return index;
}

bool haveSameIdsInEachRow(const ClipList& a, const ClipList& b) {
    if (a.size() != b.size()) return false;
    // Lists that share storage are equal, which saves the walk over the rows.
    if (a.isSharedWith(b)) return true;
    for (qsizetype row = 0; row < a.size(); ++row)
        if (a[row].id != b[row].id) return false;
    return true;
}

}  // namespace

AppState AppState::copyWith(const AppStateChanges& changes) const {
    AppState next = *this;
    if (changes.currentScreen) next.currentScreen = *changes.currentScreen;
    if (changes.selectedProject) next.selectedProject = *changes.selectedProject;
    if (changes.selectedClipIds) next.selectedClipIds = *changes.selectedClipIds;
    if (changes.recoveredClips) {
        next.recoveredClips = *changes.recoveredClips;
        // The caller must pass the same clips in the same order with thumbnailRows, because the
        // index is not checked or rebuilt on this path.
        if (changes.thumbnailRows) {
            // Only pictures changed: the rows keep their places and the facts their revision.
            next.changedThumbnailRows = *changes.thumbnailRows;
        } else {
            // New facts for the same clips in the same rows (a refresh) keep the index.
            if (!clipIndex || !haveSameIdsInEachRow(recoveredClips, next.recoveredClips))
                next.clipIndex = indexOf(next.recoveredClips);
            // The revision rises even when the index is kept, since the facts may differ while the
            // ids do not.
            ++next.clipFactsRevision;
            next.changedThumbnailRows.clear();
        }
    } else {
        // The changed rows describe a single step, so a state derived without new clips must not
        // repeat them.
        next.changedThumbnailRows.clear();
    }
    if (changes.isProcessing) next.isProcessing = *changes.isProcessing;
    if (changes.scanPipelineActive) next.scanPipelineActive = *changes.scanPipelineActive;
    if (changes.isLoadingProject) next.isLoadingProject = *changes.isLoadingProject;
    if (changes.isCancellationRequested) next.isCancellationRequested = *changes.isCancellationRequested;
    if (changes.isStoppingScan) next.isStoppingScan = *changes.isStoppingScan;
    if (changes.processingState) next.processingState = *changes.processingState;
    if (changes.errorMessage) next.errorMessage = *changes.errorMessage;
    if (changes.loadingProgress) next.loadingProgress = *changes.loadingProgress;
    if (changes.loadingMessage) next.loadingMessage = *changes.loadingMessage;
    if (changes.previewAvailability) next.previewAvailability = *changes.previewAvailability;
    if (changes.scanSourceInUse) next.scanSourceInUse = *changes.scanSourceInUse;
    if (changes.scanSourceHolder) next.scanSourceHolder = *changes.scanSourceHolder;
    // The clear flags come last and therefore win over a new value given in the same changes.
    if (changes.clearError) next.errorMessage.reset();
    if (changes.clearProcessingState) next.processingState.reset();
    if (changes.clearProject) next.selectedProject.reset();
    return next;
}
