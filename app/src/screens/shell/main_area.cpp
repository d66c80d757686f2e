#include "screens/shell/main_area.h"

#include <QStackedLayout>

MainArea::MainArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mainArea"));
    setAttribute(Qt::WA_StyledBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    setScreen(new QWidget(this));
}

void MainArea::setScreen(QWidget* screen) {
    if (screen == _screen) return;
    QWidget* previous = _screen;
    _screen = screen;
    _stack->addWidget(screen);
    _stack->setCurrentWidget(screen);
    if (previous) {
        _stack->removeWidget(previous);
        previous->deleteLater();
    }
}
