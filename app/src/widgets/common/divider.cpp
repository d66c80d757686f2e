#include "widgets/common/divider.h"

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QFrame(parent) {
    setProperty("divider", true);
    setFrameShape(QFrame::NoFrame);
    if (orientation == Qt::Vertical) {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}
