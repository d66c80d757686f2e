/*
 * Builds the styled widgets that the clip details are put together from. Each function creates its
 * widget under the parent it is given, which then owns it, and hands back a pointer that the
 * caller places in a layout. The theme's colours are written into a style sheet at creation, so
 * they stay as they were at that moment.
 */
#include "widgets/clips/clip_detail_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "theme/app_theme.h"
#include "widgets/common/ui.h"

namespace clip_detail_parts {

QFrame* band(QWidget* parent, const QString& name, const QString& edge) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // The selector names this one object, so frames nested inside keep their own look. The edge
    // becomes part of the property names: "top" gives border-top-left-radius and
    // border-top-right-radius.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border-%3-left-radius: 16px;"
                                        " border-%3-right-radius: 16px; }")
                             .arg(name, AppTheme::current().scheme().surfaceContainerHighest.name(), edge));
    return frame;
}

// The column is an output: whatever pointer came in is replaced by the new box's layout.
QWidget* tintedBox(QWidget* parent, QVBoxLayout*& column) {
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("detailBox"));
    const QColor tint = AppTheme::current().scheme().secondary;
    // Alpha runs to 255 here, so 26 is a tint of about 10 percent.
    box->setStyleSheet(
        QStringLiteral("QFrame#detailBox { background-color: rgba(%1, %2, %3, 26); border-radius: 8px; }")
            .arg(tint.red())
            .arg(tint.green())
            .arg(tint.blue()));
    column = new QVBoxLayout(box);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    return box;
}

QLabel* heading(const QString& text, QWidget* parent) {
    QLabel* l = ui::label(text, ui::TextStyle::bodyStrong, {}, parent);
    l->setWordWrap(true);
    return l;
}

QWidget* listRow(std::optional<IconKind> icon, const QColor& iconColor, const QString& title,
                 const QString& subtitle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    if (icon) line->addWidget(ui::iconLabel(*icon, iconColor, 20, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(heading(title, row));
    if (!subtitle.isEmpty()) {
        QLabel* sub = ui::label(subtitle, ui::TextStyle::small, QStringLiteral("secondary"), row);
        sub->setWordWrap(true);
        texts->addWidget(sub);
    }
    line->addLayout(texts, 1);
    return row;
}

}  // namespace clip_detail_parts
