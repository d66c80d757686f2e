#include "widgets/ui.h"

#include <QStyle>

namespace ui {

void setTone(QWidget* widget, const QString& tone) {
    if (widget->property("tone").toString() == tone) return;
    widget->setProperty("tone", tone);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void setTextStyle(QWidget* widget, TextStyle style) {
    QFont font = widget->font();
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
    switch (style) {
        case TextStyle::headline:
            font.setPointSizeF(base * 1.7);
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::title:
            font.setPointSizeF(base * 1.35);
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::titleSmall:
            font.setPointSizeF(base * 1.05);
            font.setWeight(QFont::Medium);
            break;
        case TextStyle::body:
            font.setPointSizeF(base);
            break;
        case TextStyle::bodyStrong:
            font.setPointSizeF(base);
            font.setWeight(QFont::Medium);
            break;
        case TextStyle::small:
            font.setPointSizeF(base * 0.9);
            break;
        case TextStyle::caption:
            font.setPointSizeF(base * 0.82);
            break;
    }
    widget->setFont(font);
}

QLabel* label(const QString& text, TextStyle style, const QString& tone, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    setTextStyle(result, style);
    if (!tone.isEmpty()) setTone(result, tone);
    result->setTextFormat(Qt::PlainText);
    return result;
}

QLabel* paragraph(const QString& text, TextStyle style, const QString& tone, QWidget* parent) {
    auto* result = label(text, style, tone, parent);
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return result;
}

QLabel* iconLabel(IconKind kind, const QColor& color, int size, QWidget* parent) {
    auto* result = new QLabel(parent);
    result->setPixmap(icons::pixmap(kind, color, size));
    result->setFixedSize(size, size);
    result->setAccessibleName(QString());
    result->setAttribute(Qt::WA_TransparentForMouseEvents);
    return result;
}

QPushButton* button(const QString& text, const QString& variant, QWidget* parent) {
    auto* result = new QPushButton(text, parent);
    result->setProperty("variant", variant);
    result->setAccessibleName(text);
    result->setCursor(Qt::PointingHandCursor);
    return result;
}

void setElidedText(QLabel* label, const QString& text, int width, Qt::TextElideMode mode) {
    const QString shown = label->fontMetrics().elidedText(text, mode, width);
    label->setText(shown);
    label->setToolTip(shown == text ? QString() : text);
    label->setAccessibleName(text);
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace ui
