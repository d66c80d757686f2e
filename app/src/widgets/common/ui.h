#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

#include "widgets/common/icons.h"

// Small builders that keep the screens' text styles and tones in one place. Colours come from the
// theme's style sheet through the "tone" property, so a theme change recolours everything.
namespace ui {

enum class TextStyle { headline, title, titleSmall, body, bodyStrong, small, caption };

// "secondary", "primary", "error", "warning", "success" or empty for the normal text colour.
void setTone(QWidget* widget, const QString& tone);
void setTextStyle(QWidget* widget, TextStyle style);

QLabel* label(const QString& text, TextStyle style = TextStyle::body, const QString& tone = {},
              QWidget* parent = nullptr);
// A label that wraps and is centred.
QLabel* paragraph(const QString& text, TextStyle style = TextStyle::body, const QString& tone = {},
                  QWidget* parent = nullptr);
// A label holding an icon; the icon is decorative, so it is hidden from screen readers.
QLabel* iconLabel(IconKind kind, const QColor& color, int size, QWidget* parent = nullptr);

// A button's text with "&" kept as a character rather than taken as a shortcut marker.
QString buttonText(const QString& text);

// "filled", "outlined" or "text".
QPushButton* button(const QString& text, const QString& variant, QWidget* parent = nullptr);

// Cuts text to the width with an ellipsis, keeping the full text as the tooltip.
void setElidedText(QLabel* label, const QString& text, int width, Qt::TextElideMode mode = Qt::ElideRight);

// Sets a label's text only when it differs, so that a rebuild does not cause needless relayouts.
void setTextIfChanged(QLabel* label, const QString& text);

}  // namespace ui
