/*
 * Small builders for labels, buttons, scroll areas and radio lists, which give the dialogs the
 * same keyboard, mouse and accessibility behaviour. They hold no shared state: each takes a parent
 * that owns the new widget, and the caller places it in a layout.
 */
#include "widgets/drives/dialog_parts.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLayout>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "theme/app_theme.h"

namespace dialog_parts {

// The accessible name is a copy taken now. A caller that changes the text of a selectable label
// later must set the name again.
QLabel* wrappedLabel(const QString& text, ui::TextStyle style, const QString& tone, QWidget* parent,
                     bool selectable) {
    QLabel* label = ui::label(text, style, tone, parent);
    label->setWordWrap(true);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAccessibleName(text);
    }
    return label;
}

QPushButton* namedButton(const QString& text, const QString& variant, const QString& name, QWidget* parent,
                         std::optional<IconKind> icon) {
    QPushButton* button = ui::button(text, variant, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then press
    // whichever has the focus.
    button->setAutoDefault(false);
    if (icon) {
        const QColor color =
            variant == QStringLiteral("filled") ? QColor(Qt::white) : AppTheme::current().accent();
        button->setIcon(icons::icon(*icon, color, 18));
    }
    return button;
}

QPushButton* iconButton(IconKind icon, const QString& tooltip, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setProperty("variant", QStringLiteral("text"));
    button->setIcon(icons::icon(icon, AppTheme::current().scheme().onSurfaceVariant, 20));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoDefault(false);
    return button;
}

ScrollColumn verticalScroll(QWidget* parent, const QMargins& margins, int spacing) {
    auto* scroll = new QScrollArea(parent);
    // The content follows the viewport's width, so wrapped labels break to fit. With the
    // horizontal bar off, anything that cannot shrink that far is cut at the edge.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Its controls take the focus; the area itself shows none, so Tab passes it by.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("scrollContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    // Called after the column is installed, since the area expects a widget that already has its
    // layout; it also takes ownership of the parentless content.
    scroll->setWidget(content);
    return {scroll, column};
}

RadioRow::RadioRow(QRadioButton* radio, QWidget* parent) : QFrame(parent), _radio(radio) {
    setCursor(Qt::PointingHandCursor);
}

// A press on a child widget gets here only if the child ignores it or is transparent to the mouse.
// click() acts like a click by the user, so the radio's signals fire, and a disabled radio stays
// as it is.
void RadioRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _radio->isEnabled()) _radio->click();
    QFrame::mousePressEvent(event);
}

void clearRadioList(QButtonGroup* group, QLayout* layout) {
    // buttons() returns a separate list, so removing from the group does not disturb the loop.
    for (QAbstractButton* button : group->buttons()) group->removeButton(button);
    // takeAt hands over the item but not its widget, so the two are disposed of separately. Rows
    // must be widgets placed directly in the layout: the widgets of a nested layout would not be
    // hidden or deleted here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

QString selectedTint(bool selected) {
    if (!selected) return QStringLiteral("QFrame#%1 { background: transparent; border-radius: 8px; }");
    const QColor a = AppTheme::current().accent();
    return QStringLiteral("QFrame#%1 { background-color: rgba(%2, %3, %4, 0.10); border-radius: 8px; }")
        .arg(QStringLiteral("%1"))
        .arg(a.red())
        .arg(a.green())
        .arg(a.blue());
}

}  // namespace dialog_parts
