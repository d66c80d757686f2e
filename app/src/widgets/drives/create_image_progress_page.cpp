/*
 * Draws the progress ring and builds the page shown while an image is being copied. The page
 * starts with empty labels; render() later feeds the ring and the lines from the dialog's fields,
 * and the cancel button goes back to the dialog, which passes the request to the session. The ring
 * stores a clamped fraction and uses it for the arc, the printed percentage and the accessible
 * name, so the three agree.
 */
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/common/ui.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/dialog_parts.h"

namespace {

using dialog_parts::namedButton;
using dialog_parts::wrappedLabel;

}  // namespace

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("imageProgressRing"));
    setFixedSize(120, 120);
    setAccessibleName(QStringLiteral("0%"));
}

// Rounds down, so 0.426 gives 42% and 100% appears only when the fraction is 1.
QString ProgressRing::percentText() const {
    return QString::number(static_cast<int>(_progress * 100)) + QStringLiteral("%");
}

// Stores the values, updates what screen readers are told and schedules a repaint; the drawing
// itself happens later in paintEvent().
void ProgressRing::setProgress(double progress, const QString& caption) {
    _progress = std::clamp(progress, 0.0, 1.0);
    _caption = caption;
    setAccessibleName(percentText());
    setAccessibleDescription(caption);
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = AppTheme::current();
    // The pen is centred on the outline and 8 wide, so it reaches 4 pixels outwards. An inset of 6
    // keeps the stroke inside the widget with 2 pixels to spare.
    const QRectF ring = QRectF(rect()).adjusted(6, 6, -6, -6);
    painter.setPen(QPen(theme.progressTrack(), 8, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(ring);
    painter.setPen(QPen(theme.accent(), 8, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree from three o'clock, counter-clockwise. Starting
    // at 90 degrees puts the start at the top, and the negative span runs clockwise: 0.25 gives
    // -1440, a quarter turn ending at three o'clock.
    painter.drawArc(ring, 90 * 16, -static_cast<int>(_progress * 360 * 16));
    painter.setPen(theme.scheme().onSurface);
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    painter.setFont(big);
    painter.drawText(QRectF(0, 30, width(), 30), Qt::AlignCenter, percentText());
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    painter.setFont(small);
    painter.setPen(theme.scheme().onSurfaceVariant);
    painter.drawText(QRectF(0, 62, width(), 22), Qt::AlignCenter, _caption);
}

// Creates the widgets that render() writes to without a null test, so the constructor has to call
// this before the first render().
QWidget* CreateImageDialog::buildProgress() {
    const AppLocalizations& m = AppLocalizations::of();
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("createImageProgress"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    column->addStretch(1);
    _ring = new ProgressRing(page);
    column->addWidget(_ring, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    QLabel* creating = ui::label(m.createImageCreating(), ui::TextStyle::titleSmall, QString(), page);
    creating->setAlignment(Qt::AlignHCenter);
    column->addWidget(creating);
    _progressLine = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), page);
    _progressLine->setObjectName(QStringLiteral("imageProgressLine"));
    _progressLine->setAlignment(Qt::AlignHCenter);
    column->addWidget(_progressLine);
    _bytesLine = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), page);
    _bytesLine->setObjectName(QStringLiteral("imageBytesLine"));
    _bytesLine->setAlignment(Qt::AlignHCenter);
    column->addWidget(_bytesLine);
    _progressError = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("error"), page);
    _progressError->setObjectName(QStringLiteral("imageProgressError"));
    _progressError->setAlignment(Qt::AlignHCenter);
    column->addWidget(_progressError);
    column->addSpacing(8);
    _progressCancel = namedButton(m.commonCancel(), QStringLiteral("outlined"),
                                  QStringLiteral("imageProgressCancel"), page);
    connect(_progressCancel, &QPushButton::clicked, this, [this] { _cancelImageCreation(); });
    column->addWidget(_progressCancel, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}
