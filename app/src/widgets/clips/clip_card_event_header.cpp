#include <QFontMetrics>
#include <QPainter>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/common/icons.h"

QRect ClipCardDelegate::headerMarkRect(const QRect& item) {
    const int centre = item.bottom() - kHeaderHeight / 2;
    return QRect(item.right() - 31, centre - 16, 32, 32);
}

void ClipCardDelegate::paintHeader(QPainter* painter, const QStyleOptionViewItem& option, int row) const {
    const ClipEvent* event = _model->eventAt(row);
    if (!event) return;
    const AppLocalizations& l10n = AppLocalizations::of();
    const ColorScheme& scheme = AppTheme::current().scheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Lined up with the cards below it; the gap above a later event stays empty.
    QRect r = option.rect;
    r.setTop(r.bottom() - kHeaderHeight + 1);
    painter->drawPixmap(r.left(), r.center().y() - 12, icons::pixmap(IconKind::videocam, scheme.primary, 24));
    QString title = event->timestamp ? event->formattedTimestamp() + timeBasisSuffix(event->timeBasis, l10n)
                                     : l10n.clipsUnknownTime();
    QFont bold = option.font;
    bold.setWeight(QFont::Bold);
    painter->setFont(bold);
    painter->setPen(scheme.onSurface);
    const QRect text = r.adjusted(36, 8, -44, -8);
    painter->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
                      QFontMetrics(bold).elidedText(title, Qt::ElideRight, text.width()));
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    painter->setFont(small);
    painter->setPen(scheme.onSurfaceVariant);
    painter->drawText(text.adjusted(0, text.height() / 2 + 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                      l10n.clipsGridEventSummary(event->clips.size(), event->cameraCount(),
                                                 formatBytes(event->totalSize())));
    bool all = !event->clips.isEmpty();
    for (const RecoveredClip& clip : event->clips) all = all && _model->selection().contains(clip.id);
    const QRect mark = headerMarkRect(option.rect).adjusted(4, 4, -4, -4);
    if (all) {
        painter->drawPixmap(mark, icons::pixmap(IconKind::checkCircle, scheme.primary, 24));
    } else {
        painter->setPen(QPen(scheme.onSurfaceVariant, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(mark.adjusted(3, 3, -3, -3));
    }
    painter->restore();
}
