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
#include "widgets/clips/clip_card_parts.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clip_pictures.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/icons.h"

namespace {

using clip_card_parts::kInset;
using clip_card_parts::kSpinner;
using clip_card_parts::locked;
using clip_card_parts::originText;
using clip_card_parts::placeholderGeometry;
using clip_card_parts::thumbnailRect;

constexpr int kRadius = 8;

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
           !clip.isNotYetProven() && clip.assessment != QLatin1String("media_incomplete");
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

void ClipCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    if (_model->isHeader(index.row())) return paintHeader(painter, option, index.row());
    if (const RecoveredClip* clip = _model->clipAt(index.row()))
        paintCard(painter, option, *clip, index.row());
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
