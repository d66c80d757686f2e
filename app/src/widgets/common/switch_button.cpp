/*
 * Turns a check box into a switch by replacing its painting, its size and its clickable area,
 * while the checked state and toggling stay with QCheckBox.
 */
#include "widgets/common/switch_button.h"

#include <QPainter>
#include <QPainterPath>

#include "theme/app_theme.h"

SwitchButton::SwitchButton(const QString& accessibleName, QWidget* parent) : QCheckBox(parent) {
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SwitchButton::sizeHint() const { return {56, 32}; }

// The check box has no text, so its usual hit area would not match the drawn track; here the whole
// widget toggles.
bool SwitchButton::hitButton(const QPoint& position) const { return rect().contains(position); }

void SwitchButton::paintEvent(QPaintEvent*) {
    const AppTheme& theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 56 by 32 the track is 46 by 20, and the margin around it leaves room for the
    // focus ring.
    const QRectF track = QRectF(rect()).adjusted(5, 6, -5, -6);
    const ColorScheme& scheme = theme.scheme();
    // Off: an outlined track with a darker knob, so that it stands apart from any panel it sits on.
    QColor trackColor = isChecked() ? theme.accent() : scheme.surfaceContainerHighest;
    QColor border = isChecked() ? theme.accent() : scheme.outline;
    QColor knob = isChecked() ? QColor(Qt::white) : scheme.outline;
    if (!isEnabled()) {
        trackColor.setAlphaF(0.38);
        border.setAlphaF(0.38);
        knob.setAlphaF(isChecked() ? 0.7 : 0.38);
    }
    painter.setPen(QPen(border, 2));
    painter.setBrush(trackColor);
    // A pen is centred on the outline, so moving in by 1 keeps its 2 pixel width inside the track.
    painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), (track.height() - 2) / 2, (track.height() - 2) / 2);
    painter.setPen(Qt::NoPen);
    // With a track height of 20, the checked knob is 14 wide with an inset of 3 and starts at x
    // 34; the unchecked one is 10 wide with an inset of 5 and starts at x 10.
    const qreal diameter = isChecked() ? track.height() - 6 : track.height() - 10;
    const qreal inset = (track.height() - diameter) / 2;
    const qreal x = isChecked() ? track.right() - inset - diameter : track.left() + inset;
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(x, track.top() + inset, diameter, diameter));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme.accent(), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
    }
}
