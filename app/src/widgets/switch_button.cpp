/*
 * Paints a check box as a sliding switch, leaving state, keyboard handling and signals to
 * QCheckBox.
 */
#include "widgets/switch_button.h"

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

// A check box normally reacts only on its indicator and text; here the whole painted area toggles.
bool SwitchButton::hitButton(const QPoint& position) const { return rect().contains(position); }

void SwitchButton::paintEvent(QPaintEvent*) {
    const AppTheme& theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 56 by 32, the track is 46 by 20 starting at (5, 6) and the knob is 16 wide.
    // Its left edge is at 7 when off and at 33 when on, 2 pixels inside the track either way.
    const QRectF track = QRectF(rect()).adjusted(5, 6, -5, -6);
    QColor trackColor = isChecked() ? theme.accent() : palette().color(QPalette::Mid);
    if (!isEnabled()) trackColor.setAlphaF(0.38);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal diameter = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - diameter : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 160));
    painter.drawEllipse(QRectF(x, track.top() + 2, diameter, diameter));
    // Drawn in the margin left around the track, so focus does not hide the state.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme.accent(), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
    }
}
