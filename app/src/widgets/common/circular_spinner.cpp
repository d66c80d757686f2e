#include "widgets/common/circular_spinner.h"

#include <QDateTime>
#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"

namespace {
constexpr int kPeriodMs = 1400;
}

CircularSpinner::CircularSpinner(int diameter, QWidget* parent, qreal strokeWidth)
    : QWidget(parent),
      _diameter(diameter),
      _stroke(strokeWidth > 0 ? strokeWidth : std::max(2.0, diameter / 9.0)) {
    setFixedSize(diameter, diameter);
    // The role first: a name given while a screen reader listens makes the interface Qt keeps.
    accessibility::setRole(this, QAccessible::Animation);
    setAccessibleName(AppLocalizations::of().commonLoading());
    _animation = new QVariantAnimation(this);
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(kPeriodMs);
    _animation->setLoopCount(-1);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void CircularSpinner::setColor(const QColor& color) {
    _color = color;
    update();
}

QSize CircularSpinner::sizeHint() const { return {_diameter, _diameter}; }

bool CircularSpinner::isSpinning() const { return _animation->state() == QAbstractAnimation::Running; }

void CircularSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _animation->start();
}

void CircularSpinner::hideEvent(QHideEvent* event) {
    _animation->stop();
    QWidget::hideEvent(event);
}

void CircularSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal inset = _stroke / 2.0 + 0.5;
    paintArc(painter, QRectF(rect()).adjusted(inset, inset, -inset, -inset), _stroke,
             _color.isValid() ? _color : AppTheme::current().accent(), _animation->currentValue().toDouble());
}

double CircularSpinner::phaseNow() {
    return double(QDateTime::currentMSecsSinceEpoch() % kPeriodMs) / kPeriodMs;
}

void CircularSpinner::paintArc(QPainter& painter, const QRectF& box, qreal stroke, const QColor& color,
                               double t) {
    // The arc's head and tail chase each other so that its length breathes while it turns.
    const double phase = std::fmod(t * 2.0, 1.0);
    const double eased = 0.5 - 0.5 * std::cos(phase * M_PI);
    const double span = t * 2.0 < 1.0 ? 20.0 + 250.0 * eased : 270.0 - 250.0 * eased;
    const double rotation = t * 360.0 + (t * 2.0 < 1.0 ? 0.0 : 250.0 * eased);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(box, qRound((90.0 - rotation) * 16), qRound(-span * 16));
    painter.restore();
}
