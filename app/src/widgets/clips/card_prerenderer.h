#pragma once

#include <QObject>
#include <QPointer>
#include <utility>

class QListView;
class QTimer;
class ClipCardDelegate;
class ClipGridModel;
class ClipPictures;

// Paints, in the event loop's idle time and a few cards at a time, the cards of the page above and
// the page below the grid's viewport, and asks for their pictures, so that scrolling to them only
// copies painted cards. It also tells the picture decoder which rows are still worth decoding.
class CardPrerenderer : public QObject {
    Q_OBJECT
  public:
    CardPrerenderer(QListView* view, ClipGridModel* model, ClipCardDelegate* delegate);
    ~CardPrerenderer() override;

    // Starts again from the viewport's neighbours, shortly after a scroll, a new layout or new pictures.
    void schedule();

  private:
    void tick();
    // The rows shown between two heights of the viewport, first and last; first > last when none.
    std::pair<int, int> rowsBetween(int top, int bottom) const;
    bool nearViewport(int row) const;

    QListView* _view;
    ClipGridModel* _model;
    ClipCardDelegate* _delegate;
    QTimer* _timer;
    // The decoder asks this object which rows are wanted; it may outlive it.
    QPointer<ClipPictures> _pictures;
};
