#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <memory>

#include "async/clock.h"
#include "models/app_state.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "models/result_snapshot.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider.h"

// The core operations a project open needs, bound to NativeBridge.
struct ProjectOpenBackend {
    std::function<QCoro::Task<bool>(QString imagePath, QString projectId)> reconcileLayouts;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, LoadClipsOptions options)> loadClips;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> loadScopedClips;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId)> loadRawHistory;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> finishScoped;
    std::function<QCoro::Task<std::optional<QString>>(QString projectId)> phaseStatus;
    std::function<QCoro::Task<OpenResultAssessment>(QString projectId, qint64 visit,
                                                    std::function<bool()> cancelled)>
        assess;

    static ProjectOpenBackend native();
};

extern const state::Provider<ProjectOpenBackend> projectOpenBackendProvider;

struct ProjectOpenResult {
    QList<RecoveredClip> clips;
    bool layoutsReady = false;
    PreviewAvailability previewAvailability = PreviewAvailability::sourceUnavailable;
    // Nothing of the project's result work is left for this visit.
    bool resultWorkSettled = false;
};

struct ProjectOpenContext {
    std::function<bool()> isCurrent;
    std::function<bool()> openCancelled;
    // Called once, the first time the core reports the project busy.
    std::function<void()> onBusy;
    qint64 visit = 0;
    std::shared_ptr<async::Clock> clock = async::Clock::system();
};

// Where the clips of an opened project come from and how much result work runs before they show.
QCoro::Task<ProjectOpenResult> loadProjectClipsForOpen(Project project, ProjectOpenBackend backend,
                                                       ProjectOpenContext context);

inline constexpr int kBusyRetryLimit = 600;
