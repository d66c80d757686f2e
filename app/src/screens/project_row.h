#pragma once

#include <QFrame>
#include <functional>

#include "models/project.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

// One entry of the project list: a summary of the project, with Open and Delete while the pointer
// rests on it (or the keyboard is inside it). A double click or Enter opens it.
class ProjectRow : public QFrame {
    Q_OBJECT
  public:
    ProjectRow(Project project, std::function<void()> onOpen, std::function<void()> onDelete,
               QWidget* parent = nullptr);

    const Project& project() const { return _project; }
    bool isHovered() const { return _hovered; }
    QPushButton* openButton() const { return _open; }
    QPushButton* deleteButton() const { return _delete; }

    static QString resultStatusText(const Project& project);
    // Counts are withheld while results are unknown, and for a scoped project whose refresh failed.
    static bool showsCounts(const Project& project);

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildTile();
    QVBoxLayout* buildFacts(QStringList& description);
    QWidget* buildMissingSourceBadge(QStringList& description);
    void buildButtons(QHBoxLayout* row);
    void setHovered(bool hovered);
    void updateButtons();

    Project _project;
    std::function<void()> _onOpen;
    std::function<void()> _onDelete;
    bool _hovered = false;
    double _highlight = 0;
    QVariantAnimation* _fade;
    QPushButton* _open;
    QPushButton* _delete;
};
