#pragma once

#include <QCache>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QStyledItemDelegate>
#include <optional>
#include <vector>

#include "models/recovered_clip.h"
#include "widgets/common/icons.h"

class AppLocalizations;
class ClipGridModel;
class QPainterPath;
class QTimer;

// Why a clip's content cannot be read, or none.
std::optional<QString> clipReadBlockerMessage(const RecoveredClip& clip, const AppLocalizations& l10n);
QString cameraLabel(const AppLocalizations& l10n, CameraPosition position);
// The time-basis suffix (" · ..."), empty for an unrecognised basis.
QString timeBasisSuffix(const QString& basis, const AppLocalizations& l10n);
// The icon that stands for a confidence level on cards and in the clip's details.
IconKind confidenceLevelIcon(ConfidenceLevel level);

// One badge on a card's thumbnail, where it is drawn and what it says.
struct CardBadge {
    QRect rect;
    QString text;
    QColor background;
    QColor foreground;
    QString tooltip;
    std::optional<IconKind> icon;
    // The text did not fit and is drawn cut; its tooltip then leads with the whole text.
    bool cut = false;
};

// Paints clip cards and event headers; cells get their size from the view's column count.
class ClipCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kHeaderHeight = 56;
    static constexpr int kTextHeight = 58;
    // Extra space above every event header but the first, so that an event ends with a wider gap.
    static constexpr int kEventGap = 20;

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
    // The event header's select control within the header item's rectangle.
    static QRect headerMarkRect(const QRect& item);
    // The whole time line of a card and whether a cell of that width cuts it.
    QString timeLine(const RecoveredClip& clip) const;
    bool timeLineCut(const RecoveredClip& clip, const QFont& font, int width) const;
    // What the time line shows after the date in a cell of that width: the whole, a shorter form, or
    // (only when even that is too wide) the whole cut, with the tooltip holding it all.
    QString shownTimeRest(const RecoveredClip& clip, const QFont& font, int width) const;
    // The size at the start of the size line.
    static QString sizeLine(const RecoveredClip& clip);
    // The cards whose spinner moves; empty once none is on screen.
    bool spinning() const;

  private:
    // What a card's thumbnail area shows: its decoded picture, or the text in its place.
    struct Face {
        QImage picture;
        QString pictureKey;
        QString placeholder;
        QString tooltip;
        // Said over the picture: a clip whose playback coverage is incomplete still shows its frame.
        QString caption;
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
    void paintPicture(QPainter* painter, const QStyleOptionViewItem& option, const Face& face,
                      const QRect& thumb, const QPainterPath& rounded) const;
    void paintPlaceholder(QPainter* painter, const QStyleOptionViewItem& option, const RecoveredClip& clip,
                          const Face& face, const QRect& thumb, const QPainterPath& rounded) const;
    std::optional<IconKind> placeholderIcon(const RecoveredClip& clip, const Face& face) const;
    void paintBadges(QPainter* painter, const QStyleOptionViewItem& option, const RecoveredClip& clip) const;
    void paintCaption(QPainter* painter, const QStyleOptionViewItem& option, const RecoveredClip& clip,
                      const QRect& thumb) const;
    void paintMarks(QPainter* painter, const QStyleOptionViewItem& option, bool selected) const;
    void paintHeader(QPainter* painter, const QStyleOptionViewItem& option, int row) const;
    void paintSpinner(QPainter* painter, const QRect& cell, const QFont& font) const;
    void advanceSpinners();

    const ClipGridModel* _model;
    // Moves the spinners of cards still loading; runs only while one was painted since its last tick.
    QTimer* _spin;
    mutable QRegion _spinning;
    QRegion _spinShown;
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
