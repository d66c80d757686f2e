#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>

#include "app_localizations.h"
#include "models/recovered_clip.h"
#include "widgets/clips/clip_card_delegate.h"

// Measures and texts the card's painters share; inline, as they run for every card painted.
namespace clip_card_parts {

inline constexpr int kInset = 8;
inline constexpr int kSpinner = 24;

inline QRect thumbnailRect(const QRect& cell) {
    return cell.adjusted(0, 0, 0, -ClipCardDelegate::kTextHeight);
}

inline bool locked(const RecoveredClip& clip) { return clip.encrypted && !clip.decryptReady; }

// Where the thumbnail area's icon and the text under it stand.
struct PlaceholderGeometry {
    QRect icon;
    QRect text;
};
inline PlaceholderGeometry placeholderGeometry(const QRect& thumb, const QFont& font, int iconSize, int gap) {
    const QRect text(thumb.left() + 8, thumb.center().y() + iconSize / 2 - 4, thumb.width() - 16,
                     QFontMetrics(font).height() * 2);
    return {QRect(thumb.center().x() - iconSize / 2, text.top() - iconSize - gap, iconSize, iconSize), text};
}

inline QString originText(const RecoveredClip& clip, const AppLocalizations& l10n) {
    return clip.origin == QLatin1String("live")      ? l10n.clipsOriginLive()
           : clip.origin == QLatin1String("deleted") ? l10n.clipsOriginDeleted()
                                                     : l10n.clipsOriginUnresolved();
}

}  // namespace clip_card_parts
