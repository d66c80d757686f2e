/*
 * Spreads a translucent sheet over the context's whole window and centres a panel on it with a
 * title, a body and a row of buttons. Callers fill the body, add actions and then call open(),
 * which remembers the focused widget and moves focus inside. Escape and backdrop clicks end in
 * done(), which hands focus back, emits finished and closes. An event filter on the host window
 * keeps the sheet at the window's size.
 */
#include "widgets/common/overlay_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/ui.h"

// A null context leaves the overlay without a host, and open() then returns without showing
// anything.
OverlayDialog::OverlayDialog(QWidget* context, const QString& title, int maxWidth)
    : QWidget(context ? context->window() : nullptr), _host(context ? context->window() : nullptr) {
    setObjectName(QStringLiteral("overlayDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    accessibility::setRole(this, QAccessible::Dialog);
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->setAlignment(Qt::AlignCenter);
    _panel = new QFrame(this);
    _panel->setObjectName(QStringLiteral("overlayPanel"));
    _panel->setProperty("dialogPanel", true);
    _panel->setMaximumWidth(maxWidth);
    // Taking the smaller value keeps the minimum from passing the maximum: a maxWidth of 240 gives
    // 240 for both, while 480 gives a range of 320 to 480.
    _panel->setMinimumWidth(std::min(maxWidth, 320));
    _panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    outer->addWidget(_panel, 0, Qt::AlignCenter);
    auto* column = new QVBoxLayout(_panel);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    _title = new QLabel(title, _panel);
    _title->setObjectName(QStringLiteral("overlayTitle"));
    _title->setWordWrap(true);
    QFont heading = _title->font();
    heading.setPointSizeF(heading.pointSizeF() * 1.35);
    _title->setFont(heading);
    _title->setVisible(!title.isEmpty());
    column->addWidget(_title);
    _body = new QVBoxLayout();
    _body->setSpacing(12);
    column->addLayout(_body);
    _actions = new QHBoxLayout();
    _actions->setSpacing(8);
    // The stretch goes in before the buttons, so it takes the spare width and pushes them to the
    // right.
    _actions->addStretch(1);
    column->addLayout(_actions);
    if (_host) _host->installEventFilter(this);
    // Qt shows a child along with its parent unless the child was hidden explicitly, so this keeps
    // the overlay down until open().
    hide();
}

// Connecting the click is left to the caller, as nothing here ties a button to done().
QPushButton* OverlayDialog::addAction(const QString& text, const QString& variant, bool isDefault) {
    auto* button = new QPushButton(ui::buttonText(text), _panel);
    button->setProperty("variant", variant);
    button->setAccessibleName(text);
    button->setCursor(Qt::PointingHandCursor);
    _actions->addWidget(button);
    if (isDefault && !_default) _default = button;
    return button;
}

void OverlayDialog::open() {
    if (!_host) return;
    // Read before the overlay takes focus below, or done() would have nothing outside the overlay
    // to return to.
    _previousFocus = QApplication::focusWidget();
    fitToHost();
    show();
    raise();
    QWidget* first = _default ? static_cast<QWidget*>(_default) : nullptr;
    if (!first) {
        // The focus chain is a ring through the whole window, so the search ends at the first
        // widget outside the overlay or back at the panel. If nothing suits, the overlay itself
        // takes focus and still receives the keys.
        for (QWidget* w = _panel->nextInFocusChain(); w != _panel; w = w->nextInFocusChain()) {
            if (_panel->isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() &&
                (w->focusPolicy() & Qt::TabFocus)) {
                first = w;
                break;
            }
            if (!isAncestorOf(w)) break;
        }
    }
    (first ? first : static_cast<QWidget*>(this))->setFocus(Qt::OtherFocusReason);
}

void OverlayDialog::done(int result) {
    if (_closed) return;
    // Set before the focus change and the signal, so a handler that calls done() again returns at
    // once.
    _closed = true;
    hide();
    if (_previousFocus && _previousFocus->isVisible()) _previousFocus->setFocus(Qt::OtherFocusReason);
    emit finished(result);
    // WA_DeleteOnClose makes this call schedule the deletion, so it comes after the last use of
    // the members.
    close();
}

QList<OverlayDialog*> OverlayDialog::openOverlays(QWidget* anyInWindow) {
    QList<OverlayDialog*> found;
    if (!anyInWindow) return found;
    for (auto* overlay : anyInWindow->window()->findChildren<OverlayDialog*>(Qt::FindDirectChildrenOnly)) {
        if (!overlay->isClosed() && overlay->isVisible()) found.append(overlay);
    }
    return found;
}

void OverlayDialog::fitToHost() {
    if (_host) setGeometry(_host->rect());
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _host && event->type() == QEvent::Resize) fitToHost();
    return QWidget::eventFilter(watched, event);
}

void OverlayDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(),
                     QColor(0, 0, 0, AppTheme::current().brightness() == Brightness::dark ? 150 : 110));
}

void OverlayDialog::mousePressEvent(QMouseEvent* event) {
    // Presses that the panel's children ignore travel up to here as well; they are accepted below
    // so that they go no further up to the host window.
    if (!_panel->geometry().contains(event->position().toPoint()) && _dismissible) {
        done(rejected);
        return;
    }
    event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            done(rejected);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
            QPushButton* target = focused && isAncestorOf(focused) ? focused : _default.data();
            if (target && target->isEnabled()) target->click();
            return;
        }
        default:
            event->accept();
    }
}

bool OverlayDialog::focusNextPrevChild(bool next) {
    // Keeps Tab inside the dialog: the widgets beneath are covered and must not take focus.
    QList<QWidget*> chain;
    for (QWidget* w : _panel->findChildren<QWidget*>()) {
        if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain.append(w);
    }
    // Returning true keeps Qt from moving focus out of the overlay, and leaving here also avoids a
    // remainder by zero below.
    if (chain.isEmpty()) return true;
    // Order by the focus chain, which follows the order in which the widgets were made.
    QList<QWidget*> ordered;
    QWidget* start = _panel;
    for (QWidget* w = start->nextInFocusChain(); w != start && ordered.size() < chain.size();
         w = w->nextInFocusChain()) {
        if (chain.contains(w) && !ordered.contains(w)) ordered.append(w);
    }
    for (QWidget* w : chain) {
        if (!ordered.contains(w)) ordered.append(w);
    }
    const int current = ordered.indexOf(QApplication::focusWidget());
    const int count = static_cast<int>(ordered.size());
    // Stepping back is written as adding count - 1, which keeps the remainder from going negative.
    // With three widgets, Tab from index 2 gives 3 % 3 = 0 and Shift+Tab from 0 gives 2 % 3 = 2.
    // When focus is on none of them, Tab starts at 0 and Shift+Tab at 2.
    const int target = current < 0 ? (next ? 0 : count - 1) : (current + (next ? 1 : count - 1)) % count;
    ordered[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}
