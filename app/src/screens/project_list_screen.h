#pragma once

#include <QWidget>

#include "models/project.h"
#include "state/provider_container.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class CircularSpinner;
class ProjectRow;
class OverlayDialog;

// The main area while no project is selected: the registry's projects, each opened or deleted from its row.
class ProjectListScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ProjectListScreen(QWidget* parent = nullptr);

    QList<ProjectRow*> rows() const { return _rowWidgets; }
    QWidget* emptyState() const { return _empty; }
    CircularSpinner* spinner() const { return _spinner; }

    static void _openProject(const Project& project);
    static OverlayDialog* _confirmDelete(QWidget* context, const Project& project);
    static void _deleteProject(const Project& project);
    void _openBatchDecrypt();
    QPushButton* batchDecryptButton() const { return _batchDecrypt; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void render(const struct ProjectsState& state);

    // Titles and the decrypt button in one row when wide enough, else the button below the titles.
    void placeHeaderButton();
    QBoxLayout* _headerRow;
    QPushButton* _batchDecrypt;
    QStackedLayout* _content;
    CircularSpinner* _spinner;
    QWidget* _empty;
    QScrollArea* _scroll;
    QWidget* _list;
    QVBoxLayout* _rows;
    QList<Project> _shownProjects;
    QList<ProjectRow*> _rowWidgets;
    bool _shownOnce = false;
    state::ProviderSubscription _subscription;
};
