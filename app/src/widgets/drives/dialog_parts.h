#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <optional>

#include "widgets/common/icons.h"
#include "widgets/common/ui.h"

class QButtonGroup;
class QLayout;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

// Pieces the drive and disk-image dialogs share.
namespace dialog_parts {

// A label that wraps; selectable ones also carry their text as the accessible name.
QLabel* wrappedLabel(const QString& text, ui::TextStyle style, const QString& tone, QWidget* parent,
                     bool selectable = false);
// A button named for tests and screen readers that Enter does not press unless it is the default.
QPushButton* namedButton(const QString& text, const QString& variant, const QString& name, QWidget* parent,
                         std::optional<IconKind> icon = std::nullopt);

// A flat icon button whose tooltip is also its accessible name.
QPushButton* iconButton(IconKind icon, const QString& tooltip, const QString& name, QWidget* parent);

// A row that selects its radio wherever it is clicked.
class RadioRow : public QFrame {
  public:
    RadioRow(QRadioButton* radio, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QRadioButton* _radio;
};

// Empties a list of radio rows before it is built again: the group lets go of its buttons and the
// rows leave at once (deleted later, as a click on one of them may still be running).
void clearRadioList(QButtonGroup* group, QLayout* layout);

// A row's style sheet, tinted with the accent when selected; "%1" is left for the row's object name.
QString selectedTint(bool selected);

struct ScrollColumn {
    QScrollArea* scroll;
    QVBoxLayout* column;
};
// A vertical scroll area without frame or horizontal bar, with a column for its content.
ScrollColumn verticalScroll(QWidget* parent, const QMargins& margins, int spacing);

}  // namespace dialog_parts
