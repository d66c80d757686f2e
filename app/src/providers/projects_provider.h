#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <memory>
#include <optional>

#include "core_bridge/core_exceptions.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "models/result_snapshot.h"
#include "services/projects/scoped_project_authority.h"
#include "state/notifier_provider.h"

class AppLocalizations;

struct ProjectsStateChanges {
    std::optional<QList<Project>> projects;
    std::optional<bool> isLoading;
    std::optional<QString> error;
};

// The registry as the screens see it.
struct ProjectsState {
    QList<Project> projects;
    bool isLoading = false;
    std::optional<QString> error;

    ProjectsState copyWith(const ProjectsStateChanges& changes) const;
};

// Keeps the project registry on disk ("projects.json", "scoped_projects_v1.json") and the per-user folders.
class ProjectsNotifier : public state::Notifier<ProjectsState>,
                         public std::enable_shared_from_this<ProjectsNotifier> {
  public:
    // Where the registry files lie; empty means the application-support directory.
    explicit ProjectsNotifier(QString supportDir = {});

    QCoro::Task<void> loadProjects();
    QCoro::Task<Project> createProject(QString path, QString name, std::optional<ProjectSource> source = {});
    QCoro::Task<Project> createScopedProject(QString intent, QString name, QString path, ProjectSource source,
                                             std::optional<QString> selectionAuthority = {});
    QCoro::Task<void> deleteProject(QString projectId);
    void markProjectOpened(const QString& projectId);
    void updateProjectResults(const QString& projectId, const ClipList& clips);
    void updateProjectStats(const QString& projectId, const QString& status,
                            std::optional<qint64> clipCount = {}, std::optional<qint64> deletedCount = {},
                            std::optional<qint64> totalSize = {});

    QString _getProjectsFile(bool scoped = false) const;
    QCoro::Task<void> _saveProjects(bool strict = false);
    QString _getProjectDir(const QString& projectId) const;

    QHash<QString, qint64> scopedRefreshGenerations;

  protected:
    ProjectsState build() override;

  private:
    QCoro::Task<void> _refreshScopedResults(Project project);
    QCoro::Task<ResultSnapshot> _readScopedSnapshot(const Project& project);
    void _moveAsideUnreadable(const QString& path, const QString& reason);
    std::shared_ptr<const ScopedProjectAuthority> authority();

    QString _supportDir;
    std::shared_ptr<const ScopedProjectAuthority> _authority;
    // Entries that a load skipped (a wrong type, or they belong in the other file); saves keep them.
    QList<QJsonValue> _strayLegacyEntries;
    QList<QJsonValue> _strayScopedEntries;
    // Saves made so far: a load that saw one made while it waited writes its merged list back.
    quint64 _saves = 0;
};

extern const state::NotifierProvider<ProjectsNotifier> projectsProvider;

// The label of a recovery intent.
QString recoveryGoalLabel(const std::optional<QString>& intent, const AppLocalizations& messages);
// "scoped_raw_fresh_selection_required" when the error says so, else "scoped_raw_selection_unavailable".
StateError publicRawSelectionCreationError(const QString& errorText);
