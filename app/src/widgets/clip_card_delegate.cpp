/*
 * Paints the clip grid: header rows go straight to the view, while a card is first rendered into
 * an image that is cached and then copied. For a card, faceOf picks a picture or a text, cardKey
 * names the resulting look, card finds or renders the image, and paintMarks draws selection, hover
 * and focus over the copy. The same badge layout serves painting and tooltips, so a tip matches
 * what is under the cursor. Cell size and header width have to be set before the view asks for
 * size hints, or the defaults apply.
 */
#include "widgets/clip_card_delegate.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QToolTip>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/clip_grid_model.h"
#include "widgets/clip_pictures.h"
#include "widgets/icons.h"

namespace {

// Distance in pixels of the badges and the selection mark from the thumbnail's edges.
constexpr int kInset = 8;
// Shared by the thumbnail and the outlines drawn over it, so that their corners coincide.
constexpr int kRadius = 8;

// The text lines take a fixed 58 pixels at the bottom, so a 246x190 cell leaves a 246x132
// thumbnail.
QRect thumbnailRect(const QRect& cell) { return cell.adjusted(0, 0, 0, -ClipCardDelegate::kTextHeight); }

// A pixel size replaces whatever size the base font has, so badges stay equally small when the
// view's font grows; the family still comes from the base.
QFont badgeFont(const QFont& base) {
    QFont f = base;
    f.setPixelSize(11);
    f.setWeight(QFont::Bold);
    return f;
}

// An unknown position gives an empty string, which badges() takes as a reason to leave the camera
// badge out.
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

// An encrypted clip stops counting as locked once it is ready for decryption; the cover text, the
// icon and the icon's colour all depend on this.
bool locked(const RecoveredClip& clip) { return clip.encrypted && !clip.decryptReady; }

// The tick on a selected card with its white disc and soft shadow, drawn once per colour and screen.
QPixmap selectionMark(const QColor& primary, qreal ratio) {
    // Both the colour and the pixel ratio are in the key, because the pixmap cache is shared by
    // the whole application and a mark drawn for one theme or screen would look wrong on another.
    const QString key = QStringLiteral("clip-select-mark:%1:%2").arg(primary.rgba()).arg(ratio);
    QPixmap mark;
    if (QPixmapCache::find(key, &mark)) return mark;
    // One row taller than the 24-pixel disc, since the shadow is the same disc moved down by one
    // pixel.
    mark = QPixmap(QSize(24, 25) * ratio);
    mark.setDevicePixelRatio(ratio);
    mark.fill(Qt::transparent);
    QPainter p(&mark);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRect(0, 1, 24, 24));
    p.setBrush(Qt::white);
    p.drawEllipse(QRect(0, 0, 24, 24));
    // The 20-pixel tick sits 2 pixels inside the disc, which leaves a white rim; paintMarks shifts
    // the pixmap by the same 2 pixels.
    p.drawPixmap(QRect(2, 2, 20, 20), icons::pixmap(IconKind::checkCircle, primary, 20));
    // Painting has to end before the pixmap is shared with the cache.
    p.end();
    QPixmapCache::insert(key, mark);
    return mark;
}

}  // namespace

// Compares the assessment with fixed strings; a value not listed here means nothing blocks
// reading, and coverText goes on to its other reasons.
std::optional<QString> clipReadBlockerMessage(const RecoveredClip& clip, const AppLocalizations& l10n) {
    if (clip.assessment == QLatin1String("invalid_layout") ||
        clip.assessment == QLatin1String("layout_deferred"))
        return l10n.clipCardLayoutUnresolved();
    if (clip.assessment == QLatin1String("unreadable_source")) return l10n.clipCardSourceUnreadable();
    if (clip.assessment == QLatin1String("key_unavailable")) return l10n.clipCardKeyUnavailable();
    return std::nullopt;
}

// The full name serves as the tooltip of the short camera code. Unlike cameraCode, an unknown
// position still gets a text.
QString cameraLabel(const AppLocalizations& l10n, CameraPosition position) {
    switch (position) {
        case CameraPosition::front:
            return l10n.clipsCameraFront();
        case CameraPosition::back:
            return l10n.clipsCameraBack();
        case CameraPosition::leftRepeater:
            return l10n.clipsCameraLeftRepeater();
        case CameraPosition::rightRepeater:
            return l10n.clipsCameraRightRepeater();
        case CameraPosition::leftPillar:
            return l10n.clipsCameraLeftPillar();
        case CameraPosition::rightPillar:
            return l10n.clipsCameraRightPillar();
        case CameraPosition::unknown:
            break;
    }
    return l10n.clipsCameraUnknown();
}

// The separator is part of the result, so callers can append it to a time without checking whether
// it is empty.
QString timeBasisSuffix(const QString& basis, const AppLocalizations& l10n) {
    const QString dot = QStringLiteral(" · ");
    if (basis == QLatin1String("local_wall")) return dot + l10n.clipsLocalTime();
    if (basis == QLatin1String("estimated")) return dot + l10n.clipsEstimatedTime();
    if (basis == QLatin1String("unverified")) return dot + l10n.clipsUnverifiedTime();
    return {};
}

// The model is kept as a plain pointer and is not owned; it has to outlive the delegate's use, as
// nearly all methods read from it.
ClipCardDelegate::ClipCardDelegate(const ClipGridModel* model, QObject* parent)
    : QStyledItemDelegate(parent), _model(model) {}

// Depends on the row's kind and not on its content, so changing a clip does not move the layout.
QSize ClipCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (_model->isHeader(index.row())) return {_headerWidth, kHeaderHeight};
    return _cell;
}

// Callers dereference the clip's confidence as soon as this returns true, so the check for its
// presence must stay part of the condition.
bool ClipCardDelegate::showsScore(const RecoveredClip& clip) const {
    return !_model->liveSource() && clip.confidence && !clip.isPendingAssessment() &&
           clip.assessment != QLatin1String("media_incomplete");
}

// The first matching reason wins, and it hides a thumbnail even if its bytes are there. A locked
// clip whose assessment is "key_unavailable" therefore shows the missing key message and not the
// general locked one.
std::optional<QString> ClipCardDelegate::coverText(const RecoveredClip& clip) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    if (auto blocker = clipReadBlockerMessage(clip, l10n)) return *blocker;
    if (locked(clip)) return l10n.clipCardEncryptedLocked();
    if (clip.assessment == QLatin1String("media_incomplete")) return l10n.clipMediaIncomplete();
    if (clip.isUnrecoverable()) return l10n.clipCardUnrecoverable();
    return std::nullopt;
}

QString ClipCardDelegate::absentPictureText(const RecoveredClip& clip, QString* tooltip) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    // Thumbnail data that is present but got this far was empty or could not be decoded, so
    // waiting for a picture would be pointless.
    if (clip.thumbnailFailed || clip.thumbnailData) return l10n.commonNotAvailableShort();
    // The threshold is exclusive: a score of 50 gives "no preview", while 51 goes on to explain
    // why the picture is not there yet.
    const bool expectsPreview = clip.confidence && clip.confidence->score > 50;
    if (!expectsPreview) return l10n.commonNoPreview();
    switch (_model->previewAvailability()) {
        case PreviewAvailability::available:
            return l10n.commonLoading();
        case PreviewAvailability::historicalUnchecked:
            if (tooltip) *tooltip = l10n.rawCachedResultsNotice();
            return l10n.rawCachedResultsLabel();
        case PreviewAvailability::openCancelled:
            if (tooltip) *tooltip = l10n.clipPreviewOpenCancelledTooltip();
            return l10n.clipPreviewSkipped();
        case PreviewAvailability::projectBusy:
            if (tooltip) *tooltip = l10n.clipPreviewBusyTooltip();
            return l10n.clipPreviewSourceUnavailable();
        case PreviewAvailability::sourceUnavailable:
            if (tooltip) *tooltip = l10n.clipPreviewSourceUnavailableTooltip();
            return l10n.clipPreviewSourceUnavailable();
    }
    return {};
}

// Settles the thumbnail area in order: a covering reason, then the picture, then a loading text
// while decoding, and last the text for an absent picture. A face with a picture has an empty
// placeholder, and pending is set just for the loading state that will be replaced.
ClipCardDelegate::Face ClipCardDelegate::faceOf(const RecoveredClip& clip, int row) const {
    Face face;
    if (auto cover = coverText(clip)) {
        face.placeholder = *cover;
        return face;
    }
    if (clip.thumbnailData && !clip.thumbnailData->isEmpty()) {
        const QByteArray& bytes = *clip.thumbnailData;
        const QString key = clipPictureKey(bytes);
        // Starting from unreadable lets a failed immediate decode, which returns a null image,
        // fall through to the absent picture text.
        ClipPictures::State state = ClipPictures::State::unreadable;
        QImage picture;
        // Without a row there is no card to repaint later, so the picture is decoded on the spot
        // and the state can't be pending.
        if (row < 0) {
            picture = _model->pictures()->pictureNow(bytes, key);
            if (!picture.isNull()) state = ClipPictures::State::ready;
        } else {
            picture = _model->pictures()->picture(bytes, key, row, &state);
        }
        if (state == ClipPictures::State::ready) {
            face.picture = picture;
            face.pictureKey = key;
            return face;
        }
        // The placeholder a card shows until its picture is decoded.
        if (state == ClipPictures::State::pending) {
            face.placeholder = AppLocalizations::of().commonLoading();
            face.pending = true;
            return face;
        }
    }
    face.placeholder = absentPictureText(clip, &face.tooltip);
    return face;
}

// Asks for the face without a row, so the answer is final and not a passing loading text from
// decoding. The tooltip is overwritten in any case, with an empty string if there is none.
QString ClipCardDelegate::thumbnailText(const RecoveredClip& clip, QString* tooltip) const {
    Face face = faceOf(clip, -1);
    if (tooltip) *tooltip = face.tooltip;
    return face.placeholder;
}

// Lays out up to three groups: the camera at the top left with the score or intact badge at the
// top right, the name match badge below them, and a column growing up from the bottom left. The
// order of the list matters: later badges are painted over earlier ones, and helpEvent likewise
// prefers the later one.
QList<CardBadge> ClipCardDelegate::badges(const RecoveredClip& clip, const QRect& cell) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    // Measured with the default font because no style option is at hand here; renderCard draws
    // with the view's font and elides what does not fit.
    const QFontMetrics fm(badgeFont(QFont()));
    const QRect area = thumbnailRect(cell).adjusted(kInset, kInset, -kInset, -kInset);
    const int h = fm.height() + 4;
    // Of the 16 extra pixels, 8 are the padding renderCard takes off and 8 are slack: a text 30
    // wide gets a 46-pixel badge with 38 pixels for drawing. The maximum width caps long
    // translations.
    auto sized = [&](const QString& text, int maxWidth) {
        // A little slack: the view's font may measure a pixel wider than the default one.
        return QSize(std::min(fm.horizontalAdvance(text) + 16, maxWidth), h);
    };
    const QColor white(Qt::white), black(Qt::black), amber = QColor::fromRgba(0xFFFF8F00);
    QList<CardBadge> out;
    const QString code = cameraCode(clip.cameraPosition);
    if (!code.isEmpty()) {
        // A name source starting with "ml_" adds "-AI", so a front camera reads "F-AI".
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
        confidenceText = QString::number(clip.confidence->score) + QLatin1Char('%');
    if (confidenceText) {
        // Limited to half the width so that a long text can't run across the whole top row.
        const QSize size = sized(*confidenceText, area.width() / 2);
        // An intact clip of a live source may have no confidence; it then takes the colour of the
        // high level and gets no tooltip.
        const ConfidenceLevel level =
            clip.confidence ? clip.confidence->level() : ConfidenceLevel(ConfidenceLevel::high);
        // QRect::right() is the last pixel inside, hence the +1. In a 246-wide cell the area ends
        // at pixel 237, so a 40-pixel badge starts at 198 and ends exactly there.
        out.append({QRect(QPoint(area.right() - size.width() + 1, area.top()), size), *confidenceText,
                    QColor::fromRgba(level.color()), white,
                    clip.confidence ? clip.confidence->description() : QString()});
    }
    if (clip.nameSource == QLatin1String("deleted_directory_match")) {
        const QString text = l10n.clipDeletedNameMatchBadge();
        out.append({QRect(QPoint(area.left(), thumbnailRect(cell).top() + 32), sized(text, area.width())),
                    text, amber, black, l10n.clipDeletedNameMatchTooltip()});
    }
    // Collected without rectangles, since a badge's place depends on how many stand below it; the
    // loop further down fills them in.
    QList<CardBadge> column;
    if (clip.isPlaybackTimingEstimated())
        column.append({{},
                       l10n.clipPlaybackTimingEstimated(),
                       QColor::fromRgba(0xFFBF360C),
                       white,
                       l10n.clipPlaybackTimingTooltip()});
    // At most one of these evidence badges appears, and the order sets the priority: a clip with
    // limited evidence that was also repaired shows the limited badge alone. The timing badge
    // above is independent and may stand over it.
    if (clip.isLimitedEvidence())
        column.append(
            {{},
             l10n.clipLimitedBadge(),
             amber,
             black,
             _model->driveNotSafelyEjected() ? l10n.clipLimitedTooltipDirty() : l10n.clipLimitedTooltip()});
    else if (clip.isExportedUnverified())
        column.append({{}, l10n.clipUnverifiedBadge(), amber, black, l10n.clipUnverifiedTooltip()});
    else if (clip.hasRepair()) {
        QColor purple = QColor::fromRgba(0xFF512DA8);
        purple.setAlphaF(0.9);
        column.append(
            {{},
             clip.isAuthenticPartial() ? l10n.clipAuthenticPartial() : l10n.clipRepairedBadge(),
             purple,
             white,
             clip.isEncryptedRepaired() ? l10n.clipRepairedPartialTooltip() : l10n.clipRepairedTooltip()});
    }
    // Leave room on the right for the selection mark.
    int bottom = area.bottom() + 1;
    // Runs backwards so that the last entry lands at the bottom. With 17-pixel badges and a bottom
    // of 124, the last one starts at 107; the next bottom is 104, so the one above starts at 87
    // and a 3-pixel gap remains.
    for (int i = column.size() - 1; i >= 0; --i) {
        // In a 246-wide cell this allows 202 pixels, ending at 209, while the selection mark's
        // disc starts at 215.
        const QSize size = sized(column[i].text, area.width() - 28);
        column[i].rect = QRect(QPoint(area.left(), bottom - size.height()), size);
        bottom -= size.height() + 3;
    }
    return out + column;
}

// A row that is neither a header nor has a clip paints nothing.
void ClipCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    if (_model->isHeader(index.row())) return paintHeader(painter, option, index.row());
    if (const RecoveredClip* clip = _model->clipAt(index.row()))
        paintCard(painter, option, *clip, index.row());
}

// Painted directly on each call, without the card cache. A 56-pixel row leaves 40 pixels for text:
// the title is aligned to the bottom of the upper half and the summary starts 2 pixels below the
// middle.
void ClipCardDelegate::paintHeader(QPainter* painter, const QStyleOptionViewItem& option, int row) const {
    const ClipEvent* event = _model->eventAt(row);
    if (!event) return;
    const AppLocalizations& l10n = AppLocalizations::of();
    const ColorScheme& scheme = AppTheme::current().scheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect.adjusted(16, 0, -16, 0);
    painter->drawPixmap(r.left(), r.center().y() - 12, icons::pixmap(IconKind::videocam, scheme.primary, 24));
    QString title = event->timestamp ? event->formattedTimestamp() + timeBasisSuffix(event->timeBasis, l10n)
                                     : l10n.clipsUnknownTime();
    QFont bold = option.font;
    bold.setWeight(QFont::Bold);
    painter->setFont(bold);
    painter->setPen(scheme.onSurface);
    // 36 pixels on both sides keep the text clear of the 24-pixel icon on the left and the
    // selection mark on the right, with a gap of about 12.
    const QRect text = r.adjusted(36, 8, -36, -8);
    painter->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
                      QFontMetrics(bold).elidedText(title, Qt::ElideRight, text.width()));
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    painter->setFont(small);
    painter->setPen(scheme.onSurfaceVariant);
    painter->drawText(
        text.adjusted(0, text.height() / 2 + 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
        l10n.clipsGridEventSummary(event->clips.size(), event->cameraCount(), event->formattedTotalSize()));
    // Starts as false for an event without clips, which would otherwise count as fully selected.
    bool all = !event->clips.isEmpty();
    for (const RecoveredClip& clip : event->clips) all = all && _model->selection().contains(clip.id);
    const QRect mark(r.right() - 24, r.center().y() - 12, 24, 24);
    if (all) {
        painter->drawPixmap(mark, icons::pixmap(IconKind::checkCircle, scheme.primary, 24));
    } else {
        painter->setPen(QPen(scheme.onSurfaceVariant, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(mark.adjusted(3, 3, -3, -3));
    }
    painter->restore();
}

// Selection, hover and focus are left out because paintMarks adds them after the copy, and the
// cell's position is left out so that scrolling reuses the image. Whatever else renderCard comes
// to depend on has to be in the key, or an outdated card stays on screen.
QString ClipCardDelegate::cardKey(const QStyleOptionViewItem& option, const RecoveredClip& clip,
                                  const Face& face, qreal ratio) const {
    const ColorScheme& scheme = AppTheme::current().scheme();
    // Everything a card's look depends on: its clip (through the model's revision), what its thumbnail
    // area shows, the cell, the screen, the font, the theme and the language.
    return QStringLiteral("%1|%2|%3|%4x%5|%6|%7|%8|%9")
        .arg(clip.id)
        .arg(_model->revision())
        .arg(face.pictureKey.isEmpty() ? QLatin1Char('t') + face.placeholder : face.pictureKey)
        .arg(option.rect.width())
        .arg(option.rect.height())
        .arg(ratio)
        .arg(option.font.key())
        .arg(scheme.primary.rgba() ^ scheme.surface.rgba() ^ scheme.onSurface.rgba())
        .arg(AppLocalizations::of().localeName());
}

// Runs whenever the cache drops an entry, so the spare list must still exist then. While a caller
// holds a copy of the image, its pixels are shared and isDetached() is false; the memory is then
// left to that copy. At most 32 images are kept.
ClipCardDelegate::PaintedCard::~PaintedCard() {
    // Only memory nobody else holds goes back; a few cards' worth is plenty.
    if (image.isDetached() && spare->size() < 32) spare->push_back(std::move(image));
}

// Looks the card up by its key and renders it on a miss. The returned image shares its pixels with
// the cached one, so handing it out costs no copy.
QImage ClipCardDelegate::card(const QStyleOptionViewItem& option, const RecoveredClip& clip, const Face& face,
                              qreal ratio) const {
    const QString key = cardKey(option, clip, face, ratio);
    if (const PaintedCard* cached = _cards.object(key)) return cached->image;
    // A card that left the cache lends its memory: fresh memory for every new card costs more than painting
    // it.
    const QSize size = option.rect.size() * ratio;
    QImage image;
    // Takes spares from the back until one has the right pixel size and drops those that don't
    // match, which clears out leftovers after the cells were resized or the screen's ratio
    // changed.
    while (!_spare.empty() && image.isNull()) {
        if (_spare.back().size() == size) image = std::move(_spare.back());
        _spare.pop_back();
    }
    if (image.isNull()) image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // Set on reused memory too, since it may carry another ratio; with it, renderCard can work in
    // logical coordinates.
    image.setDevicePixelRatio(ratio);
    // Reused memory still holds the previous card, and new memory is uninitialised; the parts
    // renderCard leaves unpainted have to be transparent.
    image.fill(Qt::transparent);
    QPainter cardPainter(&image);
    QStyleOptionViewItem local = option;
    // The image covers just this cell, so the card is rendered at the origin and not at its place
    // in the view.
    local.rect = QRect(QPoint(0, 0), option.rect.size());
    renderCard(&cardPainter, local, clip, face);
    cardPainter.end();
    // In KiB, as the cache's limit is. A 246x190 card at ratio 1 takes 186960 bytes, a cost of
    // 182, so about 270 such cards fit; at ratio 2 the cost is 730 and about 67 fit.
    const int cost = int(image.sizeInBytes() / 1024);
    // The cache takes ownership and may delete the entry at once if it costs more than the whole
    // limit. That is why the local image is returned and not one read back from the entry.
    _cards.insert(key, new PaintedCard{image, &_spare}, cost);
    return image;
}

// A card still waiting for its picture is cached with the loading text; once the picture is ready
// the face gives another key, so a new card is rendered without clearing anything.
void ClipCardDelegate::paintCard(QPainter* painter, const QStyleOptionViewItem& option,
                                 const RecoveredClip& clip, int row) const {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawImage(option.rect.topLeft(), card(option, clip, faceOf(clip, row), ratio));
    paintMarks(painter, option, _model->selection().contains(clip.id));
}

// False is no error: the row has no clip, its picture is pending, or the card is cached already.
// The option's font and cell size and the ratio must equal those of the later paint, or the key
// differs and the work is wasted.
bool ClipCardDelegate::prerender(const QStyleOptionViewItem& option, int row, qreal ratio) const {
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip) return false;
    const Face face = faceOf(*clip, row);
    if (face.pending) return false;
    const QString key = cardKey(option, *clip, face, ratio);
    if (_cards.contains(key)) return false;
    card(option, *clip, face, ratio);
    return true;
}

void ClipCardDelegate::paintMarks(QPainter* painter, const QStyleOptionViewItem& option,
                                  bool selected) const {
    const bool hovering = option.state & QStyle::State_MouseOver;
    const bool focused = option.state & QStyle::State_HasFocus;
    if (!selected && !hovering && !focused) return;
    const ColorScheme& scheme = AppTheme::current().scheme();
    const QRect cell = option.rect;
    const QRect thumb = thumbnailRect(cell);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (selected) {
        const QRect mark(thumb.right() - kInset - 20, thumb.bottom() - kInset - 20, 20, 20);
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // Moves the pixmap back by its 2-pixel rim, so that the tick itself fills the 20-pixel
        // square.
        painter->drawPixmap(mark.topLeft() - QPoint(2, 2), selectionMark(scheme.primary, ratio));
    }
    // Without this the outlines would be filled with whatever brush the painter brought along and
    // cover the card.
    painter->setBrush(Qt::NoBrush);
    if (hovering) {
        QColor c = scheme.primary;
        c.setAlphaF(0.5);
        painter->setPen(QPen(c, 2));
        // A pen is centred on its path, so each outline is inset by half its width to stay inside:
        // 1 for this one, 1.5 for the selection, 0.5 for the focus. The selection comes later and
        // covers the hover outline.
        painter->drawRoundedRect(QRectF(thumb).adjusted(1, 1, -1, -1), kRadius, kRadius);
    }
    if (selected) {
        painter->setPen(QPen(scheme.primary, 3));
        painter->drawRoundedRect(QRectF(thumb).adjusted(1.5, 1.5, -1.5, -1.5), kRadius, kRadius);
    }
    if (focused) {
        painter->setPen(QPen(scheme.primary, 1, Qt::DashLine));
        painter->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    }
    painter->restore();
}

// Draws the thumbnail area, then the badges, then three lines of text, all relative to the
// option's rectangle. It must not draw selection or hover, because the result is cached and shared
// by those states.
void ClipCardDelegate::renderCard(QPainter* painter, const QStyleOptionViewItem& option,
                                  const RecoveredClip& clip, const Face& face) const {
    const AppLocalizations& l10n = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    const ColorScheme& scheme = theme.scheme();
    const QRect cell = option.rect;
    const QRect thumb = thumbnailRect(cell);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(thumb), kRadius, kRadius);
    painter->save();
    const QString& placeholder = face.placeholder;
    if (!face.picture.isNull()) {
        // Scales to cover the area and lets the clip cut off the excess: a 320x240 picture in a
        // 246x132 thumbnail becomes 246x184 and loses 26 pixels at the top and at the bottom.
        const QSize scaled = face.picture.size().scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
        QRect target(QPoint(0, 0), scaled);
        target.moveCenter(thumb.center());
        // An extra save keeps the rounded clip to the picture, so the badges are painted without
        // it.
        painter->save();
        painter->setClipPath(rounded);
        painter->drawImage(target, face.picture);
        painter->restore();
    } else {
        // Filling the rounded shape itself is much cheaper than filling through a clip path.
        painter->fillPath(rounded, scheme.surfaceContainerHighest.isValid() ? scheme.surfaceContainerHighest
                                                                            : scheme.surface);
        // The kind of placeholder is recognised by its translated text, so these comparisons hold
        // only while faceOf takes its texts from the same localization entries.
        const bool isError = placeholder == l10n.clipCardUnrecoverable();
        const QColor tone = isError ? scheme.error : scheme.onSurfaceVariant;
        IconKind icon = IconKind::photo;
        // Tested first, so a locked clip keeps the lock icon and the primary colour even when a
        // read blocker supplied the text.
        if (locked(clip))
            icon = IconKind::lock;
        else if (isError)
            icon = IconKind::warning;
        else if (placeholder == l10n.commonLoading())
            icon = IconKind::refresh;
        else if (placeholder == l10n.commonNoPreview())
            icon = IconKind::videocam;
        else if (!face.tooltip.isEmpty())
            icon = IconKind::info;
        const QColor iconColor = locked(clip) ? scheme.primary : tone;
        // A third of the thumbnail's height, held between 16 and 36: a height of 132 gives 36, 90
        // gives 30 and 30 gives 16.
        const int iconSize = std::min(36, std::max(16, thumb.height() / 3));
        // Room for two lines below the icon. At a height of 132 the text starts at 79 and the
        // 36-pixel icon at 39, which leaves 4 pixels between them.
        const QRect textRect(thumb.left() + 8, thumb.center().y() + iconSize / 2 - 4, thumb.width() - 16,
                             QFontMetrics(option.font).height() * 2);
        painter->drawPixmap(thumb.center().x() - iconSize / 2, textRect.top() - iconSize - 4,
                            icons::pixmap(icon, iconColor, iconSize));
        QFont f = option.font;
        f.setPointSizeF(f.pointSizeF() * 0.9);
        f.setWeight(QFont::Medium);
        painter->setFont(f);
        painter->setPen(tone);
        painter->drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, placeholder);
    }
    const QFont badge = badgeFont(option.font);
    painter->setFont(badge);
    for (const CardBadge& b : badges(clip, cell)) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(b.background);
        painter->drawRoundedRect(b.rect, 4, 4);
        painter->setPen(b.foreground);
        painter->drawText(b.rect.adjusted(4, 0, -4, 0), Qt::AlignCenter,
                          QFontMetrics(badge).elidedText(b.text, Qt::ElideRight, b.rect.width() - 8));
    }
    painter->restore();

    QFont medium = option.font;
    medium.setWeight(QFont::Medium);
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    // bottom() is the last row of the thumbnail, so this leaves 6 free pixels. The three lines and
    // their 2-pixel gaps must fit into kTextHeight: with heights of 16, 14 and 14 they need 54 of
    // the 58.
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
        // Measured with the medium weight the date was drawn in; the regular font could give
        // another width and let the time overlap it.
        const int dx = QFontMetrics(medium).horizontalAdvance(date) + 4;
        painter->setFont(option.font);
        painter->setPen(scheme.onSurfaceVariant);
        // The time and its basis share one elided text, so in a narrow cell they are shortened
        // while the date stays whole.
        const QString rest = clip.formattedTime() + timeBasisSuffix(clip.timeBasis, l10n);
        painter->drawText(line.adjusted(dx, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(option.font).elidedText(rest, Qt::ElideRight, line.width() - dx));
    }
    painter->setFont(small);
    const int smallH = QFontMetrics(small).height();
    line = QRect(cell.left(), line.bottom() + 3, cell.width(), smallH);
    painter->setPen(scheme.onSurfaceVariant);
    const QString size = clip.formattedSize();
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, size);
    // Size, separator and score are drawn one by one because the score has its own colour; each
    // offset is the width of the texts before it.
    if (showsScore(clip)) {
        const QString sep = QStringLiteral(" - ");
        const int dx = QFontMetrics(small).horizontalAdvance(size);
        painter->drawText(line.adjusted(dx, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, sep);
        painter->setPen(QColor::fromRgba(clip.confidence->level().foregroundOn(theme.brightness())));
        painter->drawText(line.adjusted(dx + QFontMetrics(small).horizontalAdvance(sep), 0, 0, 0),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QString::number(clip.confidence->score) + QLatin1Char('%'));
    }
    line = QRect(cell.left(), line.bottom() + 3, cell.width(), smallH);
    painter->setPen(scheme.onSurfaceVariant);
    // Any origin other than "live" or "deleted", an empty one included, counts as unresolved.
    const QString origin = clip.origin == QLatin1String("live")      ? l10n.clipsOriginLive()
                           : clip.origin == QLatin1String("deleted") ? l10n.clipsOriginDeleted()
                                                                     : l10n.clipsOriginUnresolved();
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(small).elidedText(origin, Qt::ElideRight, line.width()));
    painter->restore();
}

// Looks for a tip from the most specific to the most general: a badge, the thumbnail's
// explanation, then the file name. Header rows return false and show none.
bool ClipCardDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const RecoveredClip* clip = _model->clipAt(index.row());
    if (!clip) return false;
    QString tip;
    // The badges are laid out again in the view's coordinates, as the cached image keeps no
    // positions. The loop goes on after a hit, so where badges overlap, the one painted on top
    // supplies the tip, if it has one.
    for (const CardBadge& b : badges(*clip, option.rect))
        if (b.rect.contains(event->pos()) && !b.tooltip.isEmpty()) tip = b.tooltip;
    if (tip.isEmpty() && thumbnailRect(option.rect).contains(event->pos()))
        tip = faceOf(*clip, index.row()).tooltip;
    if (tip.isEmpty()) tip = clip->filename;
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}
