#pragma once

#include <QCache>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>
#include <optional>
#include <vector>

#include "models/recovered_clip.h"

class AppLocalizations;
class ClipGridModel;

// Why a clip's content cannot be read, or none.
std::optional<QString> clipReadBlockerMessage(const RecoveredClip& clip, const AppLocalizations& l10n);
QString cameraLabel(const AppLocalizations& l10n, CameraPosition position);
// The time-basis suffix (" · ..."), empty for an unrecognised basis.
QString timeBasisSuffix(const QString& basis, const AppLocalizations& l10n);

// One badge on a card's thumbnail, where it is drawn and what it says.
struct CardBadge {
    QRect rect;
    QString text;
    QColor background;
    QColor foreground;
    QString tooltip;
};

// Paints clip cards and event headers; cells get their size from the view's column count.
class ClipCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kHeaderHeight = 56;
    static constexpr int kTextHeight = 58;

    ClipCardDelegate(const ClipGridModel* model, QObject* parent = nullptr);

    void setCellSize(QSize size) { _cell = size; }
    void setHeaderWidth(int width) { _headerWidth = width; }
    QSize cellSize() const { return _cell; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Paints into the cache the card a row would show in this cell, so that scrolling to it later only
    // copies it; a card whose picture is still being decoded waits for it. True when it painted one.
    bool prerender(const QStyleOptionViewItem& option, int row, qreal ratio) const;

    // The badges of a card laid out in a cell; shared by painting and tooltips.
    QList<CardBadge> badges(const RecoveredClip& clip, const QRect& cell) const;
    // What the thumbnail area shows in place of a picture, or empty while it shows the picture.
    QString thumbnailText(const RecoveredClip& clip, QString* tooltip = nullptr) const;
    bool showsScore(const RecoveredClip& clip) const;

  private:
    // What a card's thumbnail area shows: its decoded picture, or the text in its place.
    struct Face {
        QImage picture;
        QString pictureKey;
        QString placeholder;
        QString tooltip;
        bool pending = false;
    };
    // For a row the picture is decoded off the event loop; without one (-1) it is decoded at once.
    Face faceOf(const RecoveredClip& clip, int row) const;
    // Reasons the area shows no picture whatever its bytes.
    std::optional<QString> coverText(const RecoveredClip& clip) const;
    QString absentPictureText(const RecoveredClip& clip, QString* tooltip) const;
    QString cardKey(const QStyleOptionViewItem& option, const RecoveredClip& clip, const Face& face,
                    qreal ratio) const;
    // The card without its selection, hover and focus marks, from the cache of painted cards.
    QImage card(const QStyleOptionViewItem& option, const RecoveredClip& clip, const Face& face,
                qreal ratio) const;
    void paintCard(QPainter* painter, const QStyleOptionViewItem& option, const RecoveredClip& clip,
                   int row) const;
    void renderCard(QPainter* painter, const QStyleOptionViewItem& option, const RecoveredClip& clip,
                    const Face& face) const;
    void paintMarks(QPainter* painter, const QStyleOptionViewItem& option, bool selected) const;
    void paintHeader(QPainter* painter, const QStyleOptionViewItem& option, int row) const;

    const ClipGridModel* _model;
    QSize _cell{246, 190};
    int _headerWidth = 600;
    // A painted card; leaving the cache, it gives its memory to the spare ones.
    struct PaintedCard {
        QImage image;
        std::vector<QImage>* spare;
        ~PaintedCard();
    };
    // Declared before the cache, so that it outlives the cards that give their memory back to it.
    mutable std::vector<QImage> _spare;
    // Painted cards, cost in KiB: a few screens of cards.
    mutable QCache<QString, PaintedCard> _cards{48 * 1024};
};
