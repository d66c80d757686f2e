#include "screens/shell/brand_wordmark.h"

#include <QPainter>
#include <QSvgRenderer>

#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"

BrandWordmark::BrandWordmark(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("brandWordmark"));
    // The role first: a name given while a screen reader listens makes the interface Qt keeps.
    accessibility::setRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("Velmora"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
}

QSize BrandWordmark::sizeHint() const { return {kHeight * 6, kHeight}; }

QSize BrandWordmark::minimumSizeHint() const { return {kHeight, kHeight}; }

QString BrandWordmark::assetPath() {
    const bool dark = AppTheme::current().brightness() == Brightness::dark;
    return dark ? QStringLiteral(":/images/velmora_wordmark_dark.svg")
                : QStringLiteral(":/images/velmora_wordmark_light.svg");
}

void BrandWordmark::paintEvent(QPaintEvent*) {
    // Read at every paint: the theme may have changed since the last one.
    QSvgRenderer renderer(assetPath());
    if (!renderer.isValid()) return;
    const QSizeF picture = renderer.defaultSize();
    if (picture.isEmpty()) return;
    const QSizeF fitted = picture.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0),
                        fitted);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
}
