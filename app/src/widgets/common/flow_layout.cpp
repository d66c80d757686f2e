#include "widgets/common/flow_layout.h"

#include <QWidget>
#include <algorithm>

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), _horizontal(horizontalSpacing), _vertical(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

int FlowLayout::count() const { return int(_items.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size()) return nullptr;
    QLayoutItem* item = _items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest item: everything else wraps.
    QSize size;
    for (QLayoutItem* item : _items)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize().expandedTo(item->sizeHint()));
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line holding everything.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width() + (shown++ ? _horizontal : 0);
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    QList<Placed> line;
    int y = area.top();
    int lineWidth = 0;
    int lineHeight = 0;
    auto flush = [&] {
        if (line.isEmpty()) return;
        int x = area.left();
        for (const Placed& p : line) {
            if (apply) p.item->setGeometry(QRect(QPoint(x, y + (lineHeight - p.size.height()) / 2), p.size));
            x += p.size.width() + _horizontal;
        }
        y += lineHeight + _vertical;
        line.clear();
        lineWidth = 0;
        lineHeight = 0;
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint().expandedTo(item->minimumSize());
        // An item wider than the whole line gets the line and no more.
        size.setWidth(std::min(size.width(), std::max(1, area.width())));
        const int needed = line.isEmpty() ? size.width() : lineWidth + _horizontal + size.width();
        if (!line.isEmpty() && needed > area.width()) flush();
        lineWidth = line.isEmpty() ? size.width() : lineWidth + _horizontal + size.width();
        lineHeight = std::max(lineHeight, size.height());
        line.append({item, size});
    }
    flush();
    const int used = y == area.top() ? 0 : y - _vertical - area.top();
    const QMargins m = contentsMargins();
    return used + m.top() + m.bottom();
}
