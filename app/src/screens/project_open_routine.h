#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "async/shared_future.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "services/projects/project_open.h"

class AppStateNotifier;
class MlClassifierNotifier;
class AppLocalizations;

// Where an open starts: the project list names its steps from the catalogue, the sidebar's recent
// tiles in fixed English; the log lines carry the caller's name.
enum class OpenOrigin { projectList, sidebar };

// Opening a project: select it, load its clips through the project-open backend, publish them,
// update the registry, then fill in thumbnails and run the camera classifier in the background.
// Every step after a wait checks that its visit is still current. The routine holds what it needs
// from the state container before the project is selected, so it never depends on the screen that
// started it.
class ProjectOpenRoutine {
  public:
    static QCoro::Task<void> openProject(Project project, OpenOrigin origin);

    // Inputs of the classifier stage.
    struct ClassifierStage {
        std::shared_ptr<MlClassifierNotifier> classifier;
        Project project;
        std::shared_ptr<AppStateNotifier> appState;
        std::function<bool()> isCurrent;
        std::function<bool()> openCancelled;
        ProjectOpenBackend backend;
        QString visitId;
        std::function<QString(const QString& error)> classificationFailed;
        std::optional<async::SharedFuture<void>> pendingPass;
        std::shared_ptr<async::Clock> clock;
        OpenOrigin origin = OpenOrigin::projectList;
        // The sidebar's variant: start only when layouts are ready and the open was not cancelled.
        bool layoutsReady = true;
    };
    static QCoro::Task<void> _runMlInBackground(ClassifierStage stage);

    static QCoro::Task<void> _generateThumbnailsInBackground(Project project, QList<RecoveredClip> clips,
                                                             std::shared_ptr<AppStateNotifier> appState,
                                                             OpenOrigin origin);
};
