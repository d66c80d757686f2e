/*
 * Queues messages and shows them in turn on a bar near the bottom of the window. The single-shot
 * timer drives the sequence: while it runs, new messages only wait in the queue, and its timeout
 * hides the bar and calls showNext() for the following one. An event filter on the window
 * repositions a visible bar when the window is resized.
 */
#include "widgets/common/snack_bar_host.h"

#include <QAccessible>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"

SnackBarHost::SnackBarHost(QWidget* window) : QWidget(window) {
    // of() finds the host by this name, so the two strings must stay equal.
    setObjectName(QStringLiteral("snackBarHost"));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _bar = new QFrame(this);
    _bar->setProperty("snackBar", true);
    accessibility::setRole(_bar, QAccessible::AlertMessage);
    auto* inner = new QHBoxLayout(_bar);
    inner->setContentsMargins(16, 12, 16, 12);
    _label = new QLabel(_bar);
    _label->setObjectName(QStringLiteral("snackBarText"));
    _label->setWordWrap(true);
    inner->addWidget(_label);
    layout->addWidget(_bar);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        hide();
        _label->clear();
        showNext();
    });
    window->installEventFilter(this);
    hide();
}

void SnackBarHost::showMessage(const QString& text, std::chrono::milliseconds duration, Tone tone) {
    _queue.enqueue({text, duration, tone});
    // Two messages sent together with the default duration therefore appear 4 seconds apart, the
    // second when the first one's timer ends.
    if (!_timer.isActive()) showNext();
}

QString SnackBarHost::currentMessage() const { return isVisible() ? _label->text() : QString(); }

SnackBarHost* SnackBarHost::of(QWidget* anyInWindow) {
    if (!anyInWindow) return nullptr;
    return anyInWindow->window()->findChild<SnackBarHost*>(QStringLiteral("snackBarHost"));
}

void SnackBarHost::showNext() {
    if (_queue.isEmpty()) return;
    const Pending next = _queue.dequeue();
    _label->setText(next.text);
    _bar->setAccessibleName(next.text);
    _tone = next.tone;
    const AppTheme& theme = AppTheme::current();
    const ColorScheme& scheme = theme.scheme();
    // The dark theme's bar is a dark grey, not the inverse surface: its words are light there.
    const QColor plain = theme.brightness() == Brightness::dark ? scheme.onSurface : scheme.onInverseSurface;
    const QColor text = _tone == Tone::error ? scheme.onError : plain;
    QPalette palette = _label->palette();
    palette.setColor(QPalette::WindowText, text);
    _label->setPalette(palette);
    // A style sheet colour takes precedence over the palette, so the label needs its own rule as
    // well.
    _label->setStyleSheet(QStringLiteral("color: %1;").arg(text.name()));
    // An error stands out in red; a plain message keeps the theme's snack bar colour.
    _bar->setStyleSheet(
        _tone == Tone::error
            ? QStringLiteral("QFrame { background-color: %1; border-radius: 8px; }").arg(scheme.error.name())
            : QString());
    // Placed after the text is set, since the bar's height depends on how the new text wraps.
    place();
    show();
    raise();
    QAccessibleEvent event(_bar, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    _timer.start(next.duration);
}

void SnackBarHost::place() {
    QWidget* window = parentWidget();
    if (!window) return;
    // The bar leaves 24 pixels on each side, and the label loses another 32 to the inner margins.
    // A window 1000 wide gives a bar of 560 at x 220 with a label of 528; one 400 wide gives 352
    // at x 24 with a label of 320.
    const int width = std::min(560, window->width() - 48);
    _label->setFixedWidth(width - 32);
    adjustSize();
    const int height = sizeHint().height();
    setGeometry((window->width() - width) / 2, window->height() - height - 24, width, height);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QWidget::eventFilter(watched, event);
}
