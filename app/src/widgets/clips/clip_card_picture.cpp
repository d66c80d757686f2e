#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_card_parts.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/common/icons.h"

namespace {

using clip_card_parts::kSpinner;
using clip_card_parts::locked;
using clip_card_parts::PlaceholderGeometry;
using clip_card_parts::placeholderGeometry;

int placeholderIconSize(const QRect& thumb) { return std::min(36, std::max(16, thumb.height() / 3)); }

}  // namespace

void ClipCardDelegate::paintPicture(QPainter* painter, const QStyleOptionViewItem& option, const Face& face,
                                    const QRect& thumb, const QPainterPath& rounded) const {
    const QSize scaled = face.picture.size().scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
    QRect target(QPoint(0, 0), scaled);
    target.moveCenter(thumb.center());
    painter->save();
    painter->setClipPath(rounded);
    painter->drawImage(target, face.picture);
    painter->restore();
    if (face.caption.isEmpty()) return;
    QFont f = option.font;
    f.setPointSizeF(f.pointSizeF() * 0.9);
    f.setWeight(QFont::Medium);
    const QFontMetrics fm(f);
    const QRect room = thumb.adjusted(8, 8, -8, -8);
    QRect text = fm.boundingRect(room, Qt::AlignCenter | Qt::TextWordWrap, face.caption);
    const QRect pill = text.adjusted(-8, -4, 8, 4).intersected(thumb.adjusted(4, 4, -4, -4));
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 170));
    painter->drawRoundedRect(pill, 6, 6);
    painter->setFont(f);
    painter->setPen(Qt::white);
    painter->drawText(room, Qt::AlignCenter | Qt::TextWordWrap, face.caption);
}

void ClipCardDelegate::paintPlaceholder(QPainter* painter, const QStyleOptionViewItem& option,
                                        const RecoveredClip& clip, const Face& face, const QRect& thumb,
                                        const QPainterPath& rounded) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    const ColorScheme& scheme = AppTheme::current().scheme();
    const QString& placeholder = face.placeholder;
    // Filling the rounded shape itself is much cheaper than filling through a clip path.
    painter->fillPath(
        rounded, scheme.surfaceContainerHighest.isValid() ? scheme.surfaceContainerHighest : scheme.surface);
    const bool isError = placeholder == l10n.clipCardUnrecoverable();
    const bool loading = placeholder == l10n.commonLoading();
    const QColor tone = isError ? scheme.error : scheme.onSurfaceVariant;
    const std::optional<IconKind> icon = placeholderIcon(clip, face);
    const QColor iconColor = locked(clip) ? scheme.primary : tone;
    const int iconSize = loading ? kSpinner : placeholderIconSize(thumb);
    PlaceholderGeometry at = placeholderGeometry(thumb, option.font, iconSize, loading ? 8 : 4);
    if (!icon && !loading) at.text.moveTop(thumb.center().y() - QFontMetrics(option.font).height() / 2);
    if (icon) painter->drawPixmap(at.icon.topLeft(), icons::pixmap(*icon, iconColor, iconSize));
    QFont f = option.font;
    f.setPointSizeF(f.pointSizeF() * 0.9);
    f.setWeight(QFont::Medium);
    painter->setFont(f);
    painter->setPen(tone);
    painter->drawText(at.text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, placeholder);
}

// A reason the clip cannot be read, or its coverage, stands alone; the spinner is painted live.
std::optional<IconKind> ClipCardDelegate::placeholderIcon(const RecoveredClip& clip, const Face& face) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    const QString& placeholder = face.placeholder;
    if (clipReadBlockerMessage(clip, l10n) || placeholder == l10n.clipMediaIncomplete()) return std::nullopt;
    if (locked(clip)) return IconKind::lock;
    if (placeholder == l10n.clipCardUnrecoverable()) return IconKind::blockCircle;
    if (placeholder == l10n.commonNotAvailableShort()) return IconKind::photoOff;
    if (placeholder == l10n.commonNoPreview()) return IconKind::videocamOff;
    if (face.tooltip.isEmpty()) return std::nullopt;
    switch (_model->previewAvailability()) {
        case PreviewAvailability::historicalUnchecked:
            return IconKind::history;
        case PreviewAvailability::openCancelled:
            return IconKind::skipNext;
        case PreviewAvailability::projectBusy:
            return IconKind::hourglass;
        case PreviewAvailability::sourceUnavailable:
            return IconKind::linkOff;
        case PreviewAvailability::available:
            return IconKind::info;
    }
    return std::nullopt;
}
