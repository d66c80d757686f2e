#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

#include "core_records.h"
#include "models/processing_state.h"
#include "models/project.h"
#include "models/recovered_clip.h"

enum class AppScreen { projectList, projectLoading, processing, clipsGrid };

enum class PreviewAvailability {
    available,
    historicalUnchecked,
    openCancelled,
    projectBusy,
    sourceUnavailable
};

using DriveHolder = core_bridge::DriveHolder;

// Rows of the state's clips compared by identity (the same shared rows), not by content: derived views
// recompute only when the rows object changes.
struct SameClipList {
    ClipRows clips;
    bool operator==(const SameClipList& other) const { return clips.isSameAs(other.clips); }
};

struct AppStateChanges {
    std::optional<AppScreen> currentScreen;
    std::optional<Project> selectedProject;
    std::optional<QSet<QString>> selectedClipIds;
    std::optional<ClipList> recoveredClips;
    std::optional<bool> isProcessing;
    std::optional<bool> scanPipelineActive;
    std::optional<bool> isLoadingProject;
    std::optional<bool> isCancellationRequested;
    std::optional<bool> isStoppingScan;
    std::optional<ProcessingState> processingState;
    std::optional<QString> errorMessage;
    std::optional<double> loadingProgress;
    std::optional<QString> loadingMessage;
    std::optional<PreviewAvailability> previewAvailability;
    std::optional<bool> scanSourceInUse;
    std::optional<DriveHolder> scanSourceHolder;
    // With recoveredClips: only these rows' thumbnails changed (the index and facts revision stay).
    std::optional<QList<qsizetype>> thumbnailRows;
    bool clearError = false;
    bool clearProcessingState = false;
    bool clearProject = false;
};

// The one application-wide state of the user interface; replaced whole on every change.
struct AppState {
    AppScreen currentScreen = AppScreen::projectList;
    std::optional<Project> selectedProject;
    QSet<QString> selectedClipIds;
    // Shared rows: a thumbnail change replaces its rows and shares the others.
    ClipList recoveredClips;
    bool isProcessing = false;
    bool scanPipelineActive = false;
    bool isLoadingProject = false;
    bool isCancellationRequested = false;
    // A cancelled scan whose core has not stopped yet: the clips it keeps are not loaded.
    bool isStoppingScan = false;
    std::optional<ProcessingState> processingState;
    std::optional<QString> errorMessage;
    double loadingProgress = 0.0;
    QString loadingMessage = QStringLiteral("Loading...");
    PreviewAvailability previewAvailability = PreviewAvailability::available;
    bool scanSourceInUse = false;
    DriveHolder scanSourceHolder = DriveHolder::nobody;

    // Row of each clip id in recoveredClips (the first, should an id repeat).
    std::shared_ptr<const QHash<QString, qsizetype>> clipIndex;
    // Advances whenever the clip list changes in anything but thumbnails; derived views follow it.
    quint64 clipFactsRevision = 0;
    // The rows whose thumbnail the last change set (empty for any other change): views update only those.
    QList<qsizetype> changedThumbnailRows;

    std::optional<qsizetype> rowOf(const QString& clipId) const;
    // The state's clip with that id, with its current thumbnail; null when there is none.
    const RecoveredClip* clipById(const QString& clipId) const;

    AppState copyWith(const AppStateChanges& changes) const;
};
