#include <QFontMetrics>
#include <QPainter>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_card_parts.h"
#include "widgets/clips/clip_grid_model.h"

namespace {

using clip_card_parts::originText;

}  // namespace

QString ClipCardDelegate::timeLine(const RecoveredClip& clip) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    if (!clip.displayTime()) return l10n.clipsUnknownTime();
    return clip.formattedDate() + QLatin1Char(' ') + clip.formattedTime() +
           timeBasisSuffix(clip.timeBasis, l10n);
}

bool ClipCardDelegate::timeLineCut(const RecoveredClip& clip, const QFont& font, int width) const {
    if (!clip.displayTime())
        return QFontMetrics(font).horizontalAdvance(AppLocalizations::of().clipsUnknownTime()) > width;
    QFont medium = font;
    medium.setWeight(QFont::Medium);
    const int dx = QFontMetrics(medium).horizontalAdvance(clip.formattedDate()) + 4;
    const QString rest = clip.formattedTime() + timeBasisSuffix(clip.timeBasis, AppLocalizations::of());
    return QFontMetrics(font).horizontalAdvance(rest) > width - dx;
}

// The one size format of the application, whatever the language.
QString ClipCardDelegate::sizeLine(const RecoveredClip& clip) { return formatBytes(clip.size); }

QString ClipCardDelegate::shownTimeRest(const RecoveredClip& clip, const QFont& font, int width) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    QFont medium = font;
    medium.setWeight(QFont::Medium);
    const int room = width - QFontMetrics(medium).horizontalAdvance(clip.formattedDate()) - 4;
    const QFontMetrics metrics(font);
    const QString rest = clip.formattedTime() + timeBasisSuffix(clip.timeBasis, l10n);
    if (metrics.horizontalAdvance(rest) <= room) return rest;
    // A card is narrower than "local time, timezone unknown": the short form, the whole in the tooltip.
    if (clip.timeBasis == QLatin1String("local_wall")) {
        const QString shorter = clip.formattedTime() + QStringLiteral(" · ") + l10n.clipsLocalTimeShort();
        if (metrics.horizontalAdvance(shorter) <= room) return shorter;
    }
    return metrics.elidedText(rest, Qt::ElideRight, room);
}

// The three lines below the thumbnail: the time, the size with the score, and the origin.
void ClipCardDelegate::paintCaption(QPainter* painter, const QStyleOptionViewItem& option,
                                    const RecoveredClip& clip, const QRect& thumb) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    const ColorScheme& scheme = theme.scheme();
    const QRect cell = option.rect;
    QFont medium = option.font;
    medium.setWeight(QFont::Medium);
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    int y = thumb.bottom() + 7;
    const int lineH = QFontMetrics(option.font).height();
    QRect line(cell.left(), y, cell.width(), lineH);
    if (!clip.displayTime()) {
        painter->setFont(medium);
        painter->setPen(scheme.onSurface);
        painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, l10n.clipsUnknownTime());
    } else {
        painter->setFont(medium);
        painter->setPen(scheme.onSurface);
        const QString date = clip.formattedDate();
        painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, date);
        const int dx = QFontMetrics(medium).horizontalAdvance(date) + 4;
        painter->setFont(option.font);
        painter->setPen(scheme.onSurfaceVariant);
        painter->drawText(line.adjusted(dx, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          shownTimeRest(clip, option.font, line.width()));
    }
    painter->setFont(small);
    const int smallH = QFontMetrics(small).height();
    line = QRect(cell.left(), line.bottom() + 3, cell.width(), smallH);
    painter->setPen(scheme.onSurfaceVariant);
    const QString size = sizeLine(clip);
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, size);
    if (showsScore(clip)) {
        const QString sep = QStringLiteral(" - ");
        const int dx = QFontMetrics(small).horizontalAdvance(size);
        painter->drawText(line.adjusted(dx, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, sep);
        painter->setPen(QColor::fromRgba(clip.confidence->level().foregroundOn(theme.brightness())));
        painter->drawText(line.adjusted(dx + QFontMetrics(small).horizontalAdvance(sep), 0, 0, 0),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QString::number(clip.confidence->shownScore()) + QLatin1Char('%'));
    }
    line = QRect(cell.left(), line.bottom() + 3, cell.width(), smallH);
    painter->setPen(scheme.onSurfaceVariant);
    const QString origin = originText(clip, l10n);
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(small).elidedText(origin, Qt::ElideRight, line.width()));
}
