#include "widgets/clips/card_prerenderer.h"

#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QTimer>

#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clip_pictures.h"

namespace {

// Each idle step stops after this much work, so input and painting are never held up for long.
constexpr qint64 kBudgetNs = 3'000'000;
// Work starts this long after the last scroll or change, so that it never runs ahead of the frame that
// change asked for.
constexpr int kSettleMs = 8;

}  // namespace

CardPrerenderer::CardPrerenderer(QListView* view, ClipGridModel* model, ClipCardDelegate* delegate)
    : QObject(view), _view(view), _model(model), _delegate(delegate), _timer(new QTimer(this)) {
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &CardPrerenderer::tick);
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &CardPrerenderer::schedule);
    connect(_model, &QAbstractItemModel::modelReset, this, &CardPrerenderer::schedule);
    connect(_model, &QAbstractItemModel::dataChanged, this, &CardPrerenderer::schedule);
    _pictures = _model->pictures();
    _pictures->setWanted([this](int row) { return nearViewport(row); });
}

CardPrerenderer::~CardPrerenderer() {
    if (_pictures) _pictures->setWanted({});
}

void CardPrerenderer::schedule() { _timer->start(kSettleMs); }

bool CardPrerenderer::nearViewport(int row) const {
    const QRect area = _view->viewport()->rect();
    const QRect cell = _view->visualRect(_model->index(row, 0));
    return cell.isValid() && cell.intersects(area.adjusted(0, -area.height(), 0, area.height()));
}

std::pair<int, int> CardPrerenderer::rowsBetween(int top, int bottom) const {
    const int rows = _model->rowCount();
    auto firstBelow = [&](int y) {
        // Rows are laid out in order, so their tops never decrease.
        int lo = 0, hi = rows;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (_view->visualRect(_model->index(mid, 0)).bottom() < y)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    int first = firstBelow(top);
    int last = first;
    while (last < rows && _view->visualRect(_model->index(last, 0)).top() <= bottom) ++last;
    return {first, last - 1};
}

void CardPrerenderer::tick() {
    if (!_view->isVisible() || _model->rowCount() == 0) return;
    const int height = _view->viewport()->height();
    const auto [below, belowLast] = rowsBetween(height, 2 * height);
    const auto [above, aboveLast] = rowsBetween(-height, -1);
    QStyleOptionViewItem option;
    option.initFrom(_view);
    option.font = _view->font();
    option.widget = _view;
    option.state &= ~QStyle::State_HasFocus;
    const qreal ratio = _view->devicePixelRatioF();
    QElapsedTimer spent;
    spent.start();
    // Scrolling down is the likelier way, so the page below comes first.
    for (const auto& [first, last] : {std::pair(below, belowLast), std::pair(above, aboveLast)}) {
        for (int row = first; row <= last; ++row) {
            if (_model->isHeader(row)) continue;
            option.rect = _view->visualRect(_model->index(row, 0));
            if (_delegate->prerender(option, row, ratio) && spent.nsecsElapsed() > kBudgetNs)
                return _timer->start(0);
        }
    }
}
