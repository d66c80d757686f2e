#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>

#include "models/project.h"
#include "models/recovered_clip.h"
#include "state/provider_container.h"
#include "widgets/common/icons.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

// One action of the sidebar: icon, label and chevron on a tinted, rounded surface; the whole tile clicks.
class ActionTile : public QPushButton {
    Q_OBJECT
  public:
    ActionTile(IconKind icon, const QString& label, const QColor& tint, QWidget* parent = nullptr);
    QString label() const { return _label; }

  private:
    QString _label;
    QLabel* _text;
};

// The sidebar's three most recent projects while no project is open; a click opens one.
class RecentProjectsSection : public QWidget {
    Q_OBJECT
  public:
    explicit RecentProjectsSection(QWidget* parent = nullptr);
    QList<QPushButton*> tiles() const { return _tiles; }

  private:
    void render(const QList<Project>& projects);

    QVBoxLayout* _column;
    QLabel* _caption;
    QList<QPushButton*> _tiles;
    QList<Project> _shown;
    state::ProviderSubscription _subscription;
};

// The card of the open project with its statistics.
class CurrentProjectSection : public QWidget {
    Q_OBJECT
  public:
    explicit CurrentProjectSection(QWidget* parent = nullptr);

    static QString _formatTotalSize(const ClipRows& clips);
    QPushButton* closeButton() const { return _close; }
    QString statValue(const QString& label) const;
    void render(const struct AppState& state);

  private:
    QLabel* _name;
    QLabel* _goal;
    QLabel* _file;
    QWidget* _stats;
    QLabel* _clipsFound;
    QLabel* _selected;
    QLabel* _totalSize;
    QPushButton* _close;
};

// The left column of the shell: the wordmark, the actions that start new work, and the open project
// or the recent projects.
class Sidebar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 280;

    explicit Sidebar(QWidget* parent = nullptr);

    ActionTile* newProjectTile() const { return _newProject; }
    ActionTile* importUsbTile() const { return _importUsb; }
    ActionTile* scanUsbTile() const { return _scanUsb; }
    RecentProjectsSection* recentProjects() const { return _recent; }
    CurrentProjectSection* currentProject() const { return _current; }
    class TeslaLoginStatusChip* teslaChip() const {
        return _teslaChip;
    }

    void _showCreateProjectDialog();

  private:
    void render(const struct AppState& state);

    ActionTile* _newProject;
    ActionTile* _importUsb;
    ActionTile* _scanUsb;
    RecentProjectsSection* _recent;
    CurrentProjectSection* _current;
    class TeslaLoginStatusChip* _teslaChip;
    state::ProviderSubscription _subscription;
};
