#include "widgets/clips/clip_card_delegate.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QTimer>
#include <QToolTip>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clip_pictures.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/icons.h"

namespace {

constexpr int kInset = 8;
constexpr int kRadius = 8;
constexpr int kBadgeIcon = 11;
constexpr int kSpinner = 24;

QRect thumbnailRect(const QRect& cell) { return cell.adjusted(0, 0, 0, -ClipCardDelegate::kTextHeight); }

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

bool locked(const RecoveredClip& clip) { return clip.encrypted && !clip.decryptReady; }

// Where the thumbnail area's icon and the text under it stand.
struct PlaceholderGeometry {
    QRect icon;
    QRect text;
};
PlaceholderGeometry placeholderGeometry(const QRect& thumb, const QFont& font, int iconSize, int gap) {
    const QRect text(thumb.left() + 8, thumb.center().y() + iconSize / 2 - 4, thumb.width() - 16,
                     QFontMetrics(font).height() * 2);
    return {QRect(thumb.center().x() - iconSize / 2, text.top() - iconSize - gap, iconSize, iconSize), text};
}
int placeholderIconSize(const QRect& thumb) { return std::min(36, std::max(16, thumb.height() / 3)); }

// The lines under the thumbnail area, top to bottom.
QRect timeLineRect(const QRect& cell, const QFont& font) {
    return QRect(cell.left(), cell.bottom() - ClipCardDelegate::kTextHeight + 7, cell.width(),
                 QFontMetrics(font).height());
}
QFont smallFont(const QFont& font) {
    QFont small = font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    return small;
}
QRect originLineRect(const QRect& cell, const QFont& font) {
    const int smallH = QFontMetrics(smallFont(font)).height();
    const QRect time = timeLineRect(cell, font);
    return QRect(cell.left(), time.bottom() + smallH + 5, cell.width(), smallH);
}
QString originText(const RecoveredClip& clip, const AppLocalizations& l10n) {
    return clip.origin == QLatin1String("live")      ? l10n.clipsOriginLive()
           : clip.origin == QLatin1String("deleted") ? l10n.clipsOriginDeleted()
                                                     : l10n.clipsOriginUnresolved();
}

// The tick on a selected card with its white disc and soft shadow, drawn once per colour and screen.
QPixmap selectionMark(const QColor& primary, qreal ratio) {
    const QString key = QStringLiteral("clip-select-mark:%1:%2").arg(primary.rgba()).arg(ratio);
    QPixmap mark;
    if (QPixmapCache::find(key, &mark)) return mark;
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
    p.drawPixmap(QRect(2, 2, 20, 20), icons::pixmap(IconKind::checkCircle, primary, 20));
    p.end();
    QPixmapCache::insert(key, mark);
    return mark;
}

}  // namespace

std::optional<QString> clipReadBlockerMessage(const RecoveredClip& clip, const AppLocalizations& l10n) {
    if (clip.assessment == QLatin1String("invalid_layout") ||
        clip.assessment == QLatin1String("layout_deferred"))
        return l10n.clipCardLayoutUnresolved();
    if (clip.assessment == QLatin1String("unreadable_source")) return l10n.clipCardSourceUnreadable();
    if (clip.assessment == QLatin1String("key_unavailable")) return l10n.clipCardKeyUnavailable();
    return std::nullopt;
}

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

IconKind confidenceLevelIcon(ConfidenceLevel level) {
    switch (level) {
        case ConfidenceLevel::high:
            return IconKind::checkCircleFilled;
        case ConfidenceLevel::medium:
            return IconKind::checkCircle;
        case ConfidenceLevel::low:
            return IconKind::errorCircle;
        case ConfidenceLevel::veryLow:
            return IconKind::warning;
        case ConfidenceLevel::unrecoverable:
            break;
    }
    return IconKind::blockCircle;
}

QString timeBasisSuffix(const QString& basis, const AppLocalizations& l10n) {
    const QString dot = QStringLiteral(" · ");
    if (basis == QLatin1String("local_wall")) return dot + l10n.clipsLocalTime();
    if (basis == QLatin1String("estimated")) return dot + l10n.clipsEstimatedTime();
    if (basis == QLatin1String("unverified")) return dot + l10n.clipsUnverifiedTime();
    return {};
}

ClipCardDelegate::ClipCardDelegate(const ClipGridModel* model, QObject* parent)
    : QStyledItemDelegate(parent), _model(model), _spin(new QTimer(this)) {
    _spin->setInterval(40);
    connect(_spin, &QTimer::timeout, this, &ClipCardDelegate::advanceSpinners);
}

QSize ClipCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (_model->isHeader(index.row()))
        return {_headerWidth, kHeaderHeight + (index.row() > 0 ? kEventGap : 0)};
    return _cell;
}

QRect ClipCardDelegate::headerMarkRect(const QRect& item) {
    const int centre = item.bottom() - kHeaderHeight / 2;
    return QRect(item.right() - 31, centre - 16, 32, 32);
}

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

bool ClipCardDelegate::spinning() const { return _spin->isActive(); }

void ClipCardDelegate::advanceSpinners() {
    auto* view = qobject_cast<QAbstractItemView*>(parent());
    if (_spinning.isEmpty() || !view) {
        _spin->stop();
        return;
    }
    _spinShown = _spinning;
    _spinning = QRegion();
    view->viewport()->update(_spinShown);
}

void ClipCardDelegate::paintSpinner(QPainter* painter, const QRect& cell, const QFont& font) const {
    const QRect thumb = thumbnailRect(cell);
    const QRect box = placeholderGeometry(thumb, font, kSpinner, 8).icon;
    CircularSpinner::paintArc(*painter, QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5), 2,
                              AppTheme::current().scheme().onSurfaceVariant, CircularSpinner::phaseNow());
    _spinning += box.adjusted(-2, -2, 2, 2);
    if (!_spin->isActive()) const_cast<QTimer*>(_spin)->start();
}

bool ClipCardDelegate::showsScore(const RecoveredClip& clip) const {
    return !_model->liveSource() && clip.confidence && !clip.isPendingAssessment() &&
           clip.assessment != QLatin1String("media_incomplete");
}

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
    if (clip.thumbnailFailed || clip.thumbnailData) return l10n.commonNotAvailableShort();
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

ClipCardDelegate::Face ClipCardDelegate::faceOf(const RecoveredClip& clip, int row) const {
    Face face;
    if (auto cover = coverText(clip)) {
        const bool hasPicture = clip.thumbnailData && !clip.thumbnailData->isEmpty();
        if (!hasPicture || clip.assessment != QLatin1String("media_incomplete")) {
            face.placeholder = *cover;
            return face;
        }
        face.caption = *cover;
    }
    if (clip.thumbnailData && !clip.thumbnailData->isEmpty()) {
        const QByteArray& bytes = *clip.thumbnailData;
        const QString key = clipPictureKey(bytes);
        ClipPictures::State state = ClipPictures::State::unreadable;
        QImage picture;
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

QString ClipCardDelegate::thumbnailText(const RecoveredClip& clip, QString* tooltip) const {
    Face face = faceOf(clip, -1);
    if (tooltip) *tooltip = face.tooltip;
    return face.placeholder;
}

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
        confidenceText = QString::number(clip.confidence->score) + QLatin1Char('%');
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

void ClipCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    if (_model->isHeader(index.row())) return paintHeader(painter, option, index.row());
    if (const RecoveredClip* clip = _model->clipAt(index.row()))
        paintCard(painter, option, *clip, index.row());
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

QString ClipCardDelegate::cardKey(const QStyleOptionViewItem& option, const RecoveredClip& clip,
                                  const Face& face, qreal ratio) const {
    const ColorScheme& scheme = AppTheme::current().scheme();
    // Everything a card's look depends on: its clip (through the model's revision), what its thumbnail
    // area shows, the cell, the screen, the font, the theme and the language.
    return QStringLiteral("%1|%2|%3|%4x%5|%6|%7|%8|%9")
        .arg(clip.id)
        .arg(_model->revision())
        .arg(face.pictureKey.isEmpty() ? QLatin1Char('t') + face.placeholder + face.tooltip
                                       : face.pictureKey + face.caption)
        .arg(option.rect.width())
        .arg(option.rect.height())
        .arg(ratio)
        .arg(option.font.key())
        .arg(scheme.primary.rgba() ^ scheme.surface.rgba() ^ scheme.onSurface.rgba())
        .arg(AppLocalizations::of().localeName());
}

ClipCardDelegate::PaintedCard::~PaintedCard() {
    // Only memory nobody else holds goes back; a few cards' worth is plenty.
    if (image.isDetached() && spare->size() < 32) spare->push_back(std::move(image));
}

QImage ClipCardDelegate::card(const QStyleOptionViewItem& option, const RecoveredClip& clip, const Face& face,
                              qreal ratio) const {
    const QString key = cardKey(option, clip, face, ratio);
    if (const PaintedCard* cached = _cards.object(key)) return cached->image;
    // A card that left the cache lends its memory: fresh memory for every new card costs more than painting
    // it.
    const QSize size = option.rect.size() * ratio;
    QImage image;
    while (!_spare.empty() && image.isNull()) {
        if (_spare.back().size() == size) image = std::move(_spare.back());
        _spare.pop_back();
    }
    if (image.isNull()) image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter cardPainter(&image);
    QStyleOptionViewItem local = option;
    local.rect = QRect(QPoint(0, 0), option.rect.size());
    renderCard(&cardPainter, local, clip, face);
    cardPainter.end();
    const int cost = int(image.sizeInBytes() / 1024);
    _cards.insert(key, new PaintedCard{image, &_spare}, cost);
    return image;
}

void ClipCardDelegate::paintCard(QPainter* painter, const QStyleOptionViewItem& option,
                                 const RecoveredClip& clip, int row) const {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const Face face = faceOf(clip, row);
    painter->drawImage(option.rect.topLeft(), card(option, clip, face, ratio));
    if (face.picture.isNull() && face.placeholder == AppLocalizations::of().commonLoading())
        paintSpinner(painter, option.rect, option.font);
    paintMarks(painter, option, _model->selection().contains(clip.id));
}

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
        painter->drawPixmap(mark.topLeft() - QPoint(2, 2), selectionMark(scheme.primary, ratio));
    }
    painter->setBrush(Qt::NoBrush);
    if (hovering) {
        QColor c = scheme.primary;
        c.setAlphaF(0.5);
        painter->setPen(QPen(c, 2));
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

void ClipCardDelegate::renderCard(QPainter* painter, const QStyleOptionViewItem& option,
                                  const RecoveredClip& clip, const Face& face) const {
    const QRect cell = option.rect;
    const QRect thumb = thumbnailRect(cell);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(thumb), kRadius, kRadius);
    painter->save();
    if (!face.picture.isNull())
        paintPicture(painter, option, face, thumb, rounded);
    else
        paintPlaceholder(painter, option, clip, face, thumb, rounded);
    paintBadges(painter, option, clip);
    painter->restore();
    paintCaption(painter, option, clip, thumb);
    painter->restore();
}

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
                          QString::number(clip.confidence->score) + QLatin1Char('%'));
    }
    line = QRect(cell.left(), line.bottom() + 3, cell.width(), smallH);
    painter->setPen(scheme.onSurfaceVariant);
    const QString origin = originText(clip, l10n);
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(small).elidedText(origin, Qt::ElideRight, line.width()));
}

bool ClipCardDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const RecoveredClip* clip = _model->clipAt(index.row());
    if (!clip) return false;
    QString tip;
    for (const CardBadge& b : badges(*clip, option.rect))
        if (b.rect.contains(event->pos()) && !b.tooltip.isEmpty()) tip = b.tooltip;
    for (const CardBadge& b : badges(*clip, option.rect))
        if (b.rect.contains(event->pos()) && b.cut)
            tip = b.tooltip.isEmpty() || b.tooltip == b.text ? b.text
                                                             : b.text + QStringLiteral("\n\n") + b.tooltip;
    if (tip.isEmpty() && thumbnailRect(option.rect).contains(event->pos()))
        tip = faceOf(*clip, index.row()).tooltip;
    // A cut time line and the origin line show their whole text.
    if (tip.isEmpty() && timeLineRect(option.rect, option.font).contains(event->pos()) &&
        timeLineCut(*clip, option.font, option.rect.width()))
        tip = timeLine(*clip);
    if (tip.isEmpty() && originLineRect(option.rect, option.font).contains(event->pos()))
        tip = originText(*clip, AppLocalizations::of());
    if (tip.isEmpty()) tip = clip->filename;
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}
