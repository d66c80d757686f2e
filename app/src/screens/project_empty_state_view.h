#pragma once

#include <QWidget>

#include "models/project.h"
#include "models/recovered_clip.h"
#include "state/provider_container.h"

class AppLocalizations;
class QLabel;
class QPushButton;
struct AppState;
struct ProjectsState;

// Shown when the open project has no clips and nothing runs on it; offers the action that fills it.
class ProjectEmptyStateView : public QWidget {
    Q_OBJECT
  public:
    enum class Face { nothingEncrypted, noResults, readyToScan };

    explicit ProjectEmptyStateView(QWidget* parent = nullptr);

    static Face faceFor(const std::optional<Project>& project, const QList<Project>& registry);
    Face face() const { return _face; }
    QLabel* titleLabel() const { return _title; }
    QLabel* bodyLabel() const { return _body; }
    QPushButton* actionButton() const { return _action; }

    static void _startScan(const Project& project, const AppLocalizations& messages);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void render();

    Face _face = Face::readyToScan;
    Brightness _brightness = Brightness::light;
    QLabel* _icon;
    QLabel* _title;
    QLabel* _body;
    QPushButton* _action;
    state::ProviderSubscription _appState;
    state::ProviderSubscription _registry;
};
