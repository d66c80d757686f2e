#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The application's line icons, drawn from small SVGs in the given colour.
enum class IconKind {
    add,
    usb,
    storage,
    folder,
    folderOff,
    search,
    play,
    close,
    chevronRight,
    arrowBack,
    arrowForward,
    film,
    document,
    warning,
    info,
    lockOpen,
    lock,
    checkCircle,
    videocam,
    dot,
    photo,
    verified,
    findInPage,
    deleteBin,
    refresh,
    car,
    star,
    sdCard,
    clock,
    eject,
    speed,
    lightbulb,
    usbOff,
    errorCircle,
    checkCircleFilled,
    blockCircle,
    build,
    help,
    carFilled,
    sidebar,
    sidebarOutline,
    insights,
    videocamOff,
    photoOff,
    history,
    skipNext,
    hourglass,
    linkOff,
};

namespace icons {

// Rendered for the device pixel ratio of the screen.
QPixmap pixmap(IconKind kind, const QColor& color, int size, qreal devicePixelRatio = 0);
QIcon icon(IconKind kind, const QColor& color, int size = 20);

}  // namespace icons
