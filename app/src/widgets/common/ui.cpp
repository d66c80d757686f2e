/*
 * Gives widgets their shared text styles, tones and icons, and makes Enter click a focused button
 * throughout the application. Tones are stored as a property for the style sheet to match, so
 * setTone() has the style applied again. Icons are pixmaps that no style sheet can recolour, so
 * their label redraws itself when the theme's brightness changes. The Enter rule is an event
 * filter installed on the application object as it starts.
 */
#include "widgets/common/ui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include "theme/app_theme.h"

namespace {

// Enter presses the button that has focus, in a dialog as in the window: a dialog's default button
// answers Enter only from the dialog's fields, and a focused Cancel cancels.
class EnterPressesFocusedButton : public QObject {
  public:
    using QObject::QObject;

  protected:
    // An application filter sees each event before its receiver does. Returning false lets the
    // event go on, while true ends it, so an Enter handled here never reaches
    // OverlayDialog::keyPressEvent.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // The keypad's Enter carries KeypadModifier and still counts, but a combination such as
        // Ctrl+Enter passes through.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button)))
            return false;
        if (!button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
        // Repeats from a held key are swallowed without a click, so holding Enter presses the
        // button once.
        if (!key->isAutoRepeat()) button->click();
        return true;
    }
};

void installEnterPressesFocusedButton() {
    QCoreApplication::instance()->installEventFilter(
        new EnterPressesFocusedButton(QCoreApplication::instance()));
}

}  // namespace

// Every application that shows these widgets gets the rule, the tests' included.
Q_COREAPP_STARTUP_FUNCTION(installEnterPressesFocusedButton)

namespace ui {

namespace {

// A colour's position in this list stands for its role, so the order must be the same for both
// themes. Where two roles share a colour, the lookup finds the earlier one.
QList<QColor> roleColors(const AppTheme& theme) {
    const ColorScheme& s = theme.scheme();
    return {s.onSurfaceVariant,
            s.onSurface,
            s.primary,
            s.secondary,
            s.error,
            s.outline,
            s.onPrimary,
            theme.successColor(),
            theme.warningColor(),
            theme.infoColor(),
            theme.accent()};
}

// An icon drawn in a colour of the theme it was made in, redrawn in the same role's colour of the
// theme that replaces it.
class ThemedIconLabel : public QLabel {
  public:
    ThemedIconLabel(IconKind kind, const QColor& color, int size, QWidget* parent)
        : QLabel(parent),
          _kind(kind),
          _color(color),
          _size(size),
          _brightness(AppTheme::current().brightness()) {
        setPixmap(icons::pixmap(kind, color, size));
    }

  protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() != QEvent::StyleChange && event->type() != QEvent::PaletteChange) return;
        const AppTheme& now = AppTheme::current();
        // One theme switch can bring several change events; after the first, the stored brightness
        // matches and the rest stop here.
        if (now.brightness() == _brightness) return;
        const QList<QColor> before = roleColors(AppTheme::forBrightness(_brightness));
        const QList<QColor> after = roleColors(now);
        _brightness = now.brightness();
        // An icon drawn in the old theme's error colour is found at index 4 and takes index 4 of
        // the new list. A colour outside the list gives -1 and the icon keeps it.
        const auto role = before.indexOf(_color);
        if (role < 0) return;
        _color = after[role];
        setPixmap(icons::pixmap(_kind, _color, _size));
    }

  private:
    IconKind _kind;
    QColor _color;
    int _size;
    Brightness _brightness;
};

}  // namespace

void setTone(QWidget* widget, const QString& tone) {
    if (widget->property("tone").toString() == tone) return;
    widget->setProperty("tone", tone);
    // Style sheet rules that test a property are not evaluated again when it changes, so the
    // widget is unpolished and polished to pick up the new tone.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void setTextStyle(QWidget* widget, TextStyle style) {
    QFont font = widget->font();
    // A font sized in pixels reports a point size of -1, hence the fallback to 10. From a base of
    // 10, a headline is 17 points, a title 13.5 and a caption 8.2.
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
        // This style, like small and caption, changes only the size, so a weight set by an earlier
        // style remains.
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
    // Without this, QLabel would guess the format and could render text that looks like markup as
    // rich text.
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
    auto* result = new ThemedIconLabel(kind, color, size, parent);
    result->setFixedSize(size, size);
    result->setAccessibleName(QString());
    // Clicks on the icon go to the widget beneath it, so an icon inside a clickable row does not
    // block the row.
    result->setAttribute(Qt::WA_TransparentForMouseEvents);
    return result;
}

// "Save & close" becomes "Save && close", which Qt draws with a single "&". Pass raw text, as
// escaping twice would show two.
QString buttonText(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QPushButton* button(const QString& text, const QString& variant, QWidget* parent) {
    auto* result = new QPushButton(buttonText(text), parent);
    result->setProperty("variant", variant);
    result->setAccessibleName(text);
    result->setCursor(Qt::PointingHandCursor);
    return result;
}

void setElidedText(QLabel* label, const QString& text, int width, Qt::TextElideMode mode) {
    // The width is in pixels and measured with the label's current font, so set the text style
    // first. The cut is not redone when the label is resized or its font changes.
    const QString shown = label->fontMetrics().elidedText(text, mode, width);
    label->setText(shown);
    label->setToolTip(shown == text ? QString() : text);
    label->setAccessibleName(text);
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace ui
