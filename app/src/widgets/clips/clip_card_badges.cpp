#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "app_localizations.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_card_parts.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/common/icons.h"

namespace {

using clip_card_parts::kInset;
using clip_card_parts::thumbnailRect;

constexpr int kBadgeIcon = 11;

QFont badgeFont(const QFont& base) {
    QFont f = base;
    f.setPixelSize(11);
    f.setWeight(QFont::Bold);
    return f;
}

QString cameraCode(CameraPosition position) {
    switch (position) {
        case CameraPosition::front:
            return QStringLiteral("F");
        case CameraPosition::back:
            return QStringLiteral("B");
        case CameraPosition::leftRepeater:
            return QStringLiteral("L");
        case CameraPosition::rightRepeater:
            return QStringLiteral("R");
        case CameraPosition::leftPillar:
            return QStringLiteral("LP");
        case CameraPosition::rightPillar:
            return QStringLiteral("RP");
        case CameraPosition::unknown:
            break;
    }
    return {};
}

}  // namespace

QList<CardBadge> ClipCardDelegate::badges(const RecoveredClip& clip, const QRect& cell) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    const QFontMetrics fm(badgeFont(QFont()));
    const QRect area = thumbnailRect(cell).adjusted(kInset, kInset, -kInset, -kInset);
    const int h = fm.height() + 4;
    auto sized = [&](const QString& text, int maxWidth, bool withIcon = false) {
        // A little slack: the view's font may measure a pixel wider than the default one.
        const int iconWidth = withIcon ? kBadgeIcon + 2 : 0;
        return QSize(std::min(fm.horizontalAdvance(text) + 16 + iconWidth, maxWidth), h);
    };
    auto fits = [&](const CardBadge& b) {
        const int iconWidth = b.icon ? kBadgeIcon + 2 : 0;
        return fm.horizontalAdvance(b.text) + 12 + iconWidth <= b.rect.width();
    };
    const QColor white(Qt::white), black(Qt::black), amber = QColor::fromRgba(0xFFFF8F00);
    QList<CardBadge> out;
    const QString code = cameraCode(clip.cameraPosition);
    if (!code.isEmpty()) {
        const QString text =
            code + (clip.nameSource.startsWith(QLatin1String("ml_")) ? QStringLiteral("-AI") : QString());
        out.append({QRect(area.topLeft(), sized(text, area.width())), text,
                    QColor::fromRgba(clip.cameraPosition.badgeColor()), white,
                    cameraLabel(l10n, clip.cameraPosition)});
    }
    std::optional<QString> confidenceText;
    if (_model->liveSource() && clip.isAssessedIntact())
        confidenceText = l10n.clipIntactBadge();
    else if (showsScore(clip))
        confidenceText = QString::number(clip.confidence->shownScore()) + QLatin1Char('%');
    if (confidenceText) {
        const QSize size = sized(*confidenceText, area.width() / 2, true);
        const ConfidenceLevel level =
            clip.confidence ? clip.confidence->level() : ConfidenceLevel(ConfidenceLevel::high);
        out.append({QRect(QPoint(area.right() - size.width() + 1, area.top()), size), *confidenceText,
                    QColor::fromRgba(level.color()), white,
                    clip.confidence ? clip.confidence->description() : QString(),
                    confidenceLevelIcon(level)});
    }
    if (clip.nameSource == QLatin1String("deleted_directory_match")) {
        const QString text = l10n.clipDeletedNameMatchBadge();
        out.append({QRect(QPoint(area.left(), thumbnailRect(cell).top() + 32), sized(text, area.width())),
                    text, amber, black, l10n.clipDeletedNameMatchTooltip()});
    }
    QList<CardBadge> column;
    if (clip.isPlaybackTimingEstimated())
        column.append({{},
                       l10n.clipPlaybackTimingEstimated(),
                       QColor::fromRgba(0xFFBF360C),
                       white,
                       l10n.clipPlaybackTimingTooltip(),
                       IconKind::clock});
    if (clip.isLimitedEvidence())
        column.append(
            {{},
             l10n.clipLimitedBadge(),
             amber,
             black,
             _model->driveNotSafelyEjected() ? l10n.clipLimitedTooltipDirty() : l10n.clipLimitedTooltip(),
             IconKind::info});
    else if (clip.isExportedUnverified())
        column.append(
            {{}, l10n.clipUnverifiedBadge(), amber, black, l10n.clipUnverifiedTooltip(), IconKind::info});
    else if (clip.hasRepair()) {
        QColor purple = QColor::fromRgba(0xFF512DA8);
        purple.setAlphaF(0.9);
        column.append(
            {{},
             clip.isAuthenticPartial() ? l10n.clipAuthenticPartial() : l10n.clipRepairedBadge(),
             purple,
             white,
             clip.isEncryptedRepaired() ? l10n.clipRepairedPartialTooltip() : l10n.clipRepairedTooltip(),
             IconKind::build});
    }
    // Leave room on the right for the selection mark.
    int bottom = area.bottom() + 1;
    for (int i = column.size() - 1; i >= 0; --i) {
        const QSize size = sized(column[i].text, area.width() - 28, column[i].icon.has_value());
        column[i].rect = QRect(QPoint(area.left(), bottom - size.height()), size);
        bottom -= size.height() + 3;
    }
    out += column;
    for (CardBadge& b : out) b.cut = !fits(b);
    return out;
}

void ClipCardDelegate::paintBadges(QPainter* painter, const QStyleOptionViewItem& option,
                                   const RecoveredClip& clip) const {
    const QFont badge = badgeFont(option.font);
    painter->setFont(badge);
    for (const CardBadge& b : badges(clip, option.rect)) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(b.background);
        painter->drawRoundedRect(b.rect, 4, 4);
        QRect textRect = b.rect.adjusted(6, 0, -6, 0);
        if (b.icon) {
            const QPoint at(textRect.left(), b.rect.center().y() - kBadgeIcon / 2);
            painter->drawPixmap(at, icons::pixmap(*b.icon, b.foreground, kBadgeIcon));
            textRect.setLeft(textRect.left() + kBadgeIcon + 2);
        }
        painter->setPen(b.foreground);
        painter->drawText(textRect, Qt::AlignCenter,
                          QFontMetrics(badge).elidedText(b.text, Qt::ElideRight, textRect.width()));
    }
}
