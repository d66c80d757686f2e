#include "models/app_state.h"

AppState AppState::copyWith(const AppStateChanges& changes) const {
    AppState next = *this;
    if (changes.currentScreen) next.currentScreen = *changes.currentScreen;
    if (changes.selectedProject) next.selectedProject = *changes.selectedProject;
    if (changes.selectedClipIds) next.selectedClipIds = *changes.selectedClipIds;
    if (changes.recoveredClips) next.recoveredClips = *changes.recoveredClips;
    if (changes.isProcessing) next.isProcessing = *changes.isProcessing;
    if (changes.scanPipelineActive) next.scanPipelineActive = *changes.scanPipelineActive;
    if (changes.isLoadingProject) next.isLoadingProject = *changes.isLoadingProject;
    if (changes.isCancellationRequested) next.isCancellationRequested = *changes.isCancellationRequested;
    if (changes.processingState) next.processingState = *changes.processingState;
    if (changes.errorMessage) next.errorMessage = *changes.errorMessage;
    if (changes.loadingProgress) next.loadingProgress = *changes.loadingProgress;
    if (changes.loadingMessage) next.loadingMessage = *changes.loadingMessage;
    if (changes.previewAvailability) next.previewAvailability = *changes.previewAvailability;
    if (changes.scanSourceInUse) next.scanSourceInUse = *changes.scanSourceInUse;
    if (changes.scanSourceHolder) next.scanSourceHolder = *changes.scanSourceHolder;
    if (changes.clearError) next.errorMessage.reset();
    if (changes.clearProcessingState) next.processingState.reset();
    if (changes.clearProject) next.selectedProject.reset();
    return next;
}
