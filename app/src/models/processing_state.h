#pragma once

#include <QString>
#include <QStringList>
#include <optional>

enum class ProcessingPhase { scanning, generatingThumbnails, decryptingEncrypted };

struct ProcessingStateChanges {
    std::optional<bool> canCancel;
    std::optional<qint64> encryptedFound;
    std::optional<int> phaseNumber;
    std::optional<QString> phaseTitle;
    std::optional<int> phaseTotal;
    std::optional<bool> progressIndeterminate;
    std::optional<QStringList> recentActivity;
    std::optional<qint64> thumbnailsGenerated;
    std::optional<qint64> totalClips;
};

// The progress of one run as the processing screen shows it.
struct ProcessingState {
    ProcessingPhase phase = ProcessingPhase::scanning;
    double progress = 0.0;
    QString message;
    qint64 totalClips = 0;
    qint64 filenamesRecovered = 0;
    qint64 thumbnailsGenerated = 0;
    qint64 clipsAnalyzed = 0;
    QStringList recentActivity;
    bool canCancel = true;
    bool isFetchingKeys = false;
    bool isValidatingDeleted = false;
    bool progressIndeterminate = false;
    std::optional<double> phaseProgress;
    std::optional<int> phaseNumber;
    std::optional<int> phaseTotal;
    std::optional<QString> phaseTitle;
    qint64 bytesScanned = 0;
    qint64 totalBytes = 0;
    qint64 clipsFound = 0;
    qint64 encryptedFound = 0;

    // A phase field can be replaced but not set back to none.
    ProcessingState copyWith(const ProcessingStateChanges& changes) const;

    QString formattedBytesScanned() const;
    QString formattedTotalBytes() const;

    // The fractions as a bar shows them, never outside 0..1.
    double shownProgress() const;
    std::optional<double> shownPhaseProgress() const;

    bool operator==(const ProcessingState&) const = default;
};

double clampFraction(double fraction);
