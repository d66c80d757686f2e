#include "models/processing_state.h"

#include <algorithm>
#include <cmath>

#include "utils/format.h"

double clampFraction(double fraction) {
    if (std::isnan(fraction)) return 0.0;
    return std::clamp(fraction, 0.0, 1.0);
}

ProcessingState ProcessingState::copyWith(const ProcessingStateChanges& changes) const {
    ProcessingState copy = *this;
    if (changes.canCancel) copy.canCancel = *changes.canCancel;
    if (changes.encryptedFound) copy.encryptedFound = *changes.encryptedFound;
    if (changes.phaseNumber) copy.phaseNumber = *changes.phaseNumber;
    if (changes.phaseTitle) copy.phaseTitle = *changes.phaseTitle;
    if (changes.phaseTotal) copy.phaseTotal = *changes.phaseTotal;
    if (changes.progressIndeterminate) copy.progressIndeterminate = *changes.progressIndeterminate;
    if (changes.recentActivity) copy.recentActivity = *changes.recentActivity;
    if (changes.thumbnailsGenerated) copy.thumbnailsGenerated = *changes.thumbnailsGenerated;
    if (changes.totalClips) copy.totalClips = *changes.totalClips;
    return copy;
}

QString ProcessingState::formattedBytesScanned() const { return formatBytes(bytesScanned); }

QString ProcessingState::formattedTotalBytes() const { return formatBytes(totalBytes); }

double ProcessingState::shownProgress() const { return clampFraction(progress); }

std::optional<double> ProcessingState::shownPhaseProgress() const {
    if (!phaseProgress) return std::nullopt;
    return clampFraction(*phaseProgress);
}
