#pragma once

#include <QColor>
#include <QString>
#include <optional>

#include "widgets/common/icons.h"

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

// Pieces the clip details' builders share.
namespace clip_detail_parts {

// The header's or footer's strip on the highest surface colour, rounded like the dialog at its edge.
QFrame* band(QWidget* parent, const QString& name, const QString& edge);
QWidget* tintedBox(QWidget* parent, QVBoxLayout*& column);
QLabel* heading(const QString& text, QWidget* parent);
// A row with an optional icon, a title and a wrapping subtitle.
QWidget* listRow(std::optional<IconKind> icon, const QColor& iconColor, const QString& title,
                 const QString& subtitle, QWidget* parent);

}  // namespace clip_detail_parts
