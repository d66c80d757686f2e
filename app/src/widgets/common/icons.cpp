#include "widgets/common/icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QScreen>
#include <QSvgRenderer>

namespace {

// Bodies of 24 x 24 SVGs; strokes and fills use currentColor.
const char* body(IconKind kind) {
    switch (kind) {
        case IconKind::add:
            return R"(<path d="M12 5v14M5 12h14"/>)";
        case IconKind::usb:
            return R"(<path d="M12 3v14"/><path d="M9 6l3-3 3 3"/><path d="M12 13l-5-3V8"/>)"
                   R"(<path d="M12 15l5-3v-2"/><rect x="15.5" y="7.5" width="3" height="3" rx="0.5"/>)"
                   R"(<circle cx="7" cy="7" r="1.5"/><circle cx="12" cy="19" r="2"/>)";
        case IconKind::storage:
            return R"(<rect x="3" y="4" width="18" height="6" rx="1.5"/><rect x="3" y="14" width="18")"
                   R"( height="6" rx="1.5"/><path d="M7 7h.01M7 17h.01"/>)";
        case IconKind::folder:
            return R"(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5)"
                   R"( 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>)";
        case IconKind::folderOff:
            return R"(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5)"
                   R"( 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/><path d="M2 3l20 18"/>)";
        case IconKind::search:
            return R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L21 21"/>)";
        case IconKind::play:
            return R"(<path d="M8 5v14l11-7z" fill="currentColor"/>)";
        case IconKind::close:
            return R"(<path d="M6 6l12 12M18 6L6 18"/>)";
        case IconKind::chevronRight:
            return R"(<path d="M9 6l6 6-6 6"/>)";
        case IconKind::arrowBack:
            return R"(<path d="M20 12H5M11 6l-6 6 6 6"/>)";
        case IconKind::arrowForward:
            return R"(<path d="M4 12h15M13 6l6 6-6 6"/>)";
        case IconKind::film:
            return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 4v16M17 4v16M3 9h4M3 15h4)"
                   R"(M17 9h4M17 15h4"/>)";
        case IconKind::document:
            return R"(<path d="M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/>)"
                   R"(<path d="M14 3v5h5"/>)";
        case IconKind::warning:
            return R"(<path d="M12 3L2 20h20z"/><path d="M12 10v4M12 17h.01"/>)";
        case IconKind::info:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5h.01"/>)";
        case IconKind::lockOpen:
            return R"(<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.7-1.5"/>)";
        case IconKind::lock:
            return R"(<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>)";
        case IconKind::checkCircle:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.5l3 3 5-6"/>)";
        case IconKind::videocam:
            return R"(<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3z"/>)";
        case IconKind::dot:
            return R"(<circle cx="12" cy="12" r="4"/>)";
        case IconKind::photo:
            return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="9.5" r="1.5"/>)"
                   R"(<path d="M3 17l5-5 4 4 3-3 6 6"/>)";
        case IconKind::verified:
            return R"(<path d="M12 3l7 3v5c0 4.5-3 8.5-7 10-4-1.5-7-5.5-7-10V6z"/><path d="M9 12l2 2 4-4"/>)";
        case IconKind::findInPage:
            return R"(<path d="M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/>)"
                   R"(<circle cx="11" cy="13" r="2.5"/><path d="M13 15l2.5 2.5"/>)";
        case IconKind::deleteBin:
            return R"(<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>)";
        case IconKind::refresh:
            return R"(<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>)";
        case IconKind::car:
            return R"(<path d="M5 11l1.5-4.5A2 2 0 0 1 8.4 5h7.2a2 2 0 0 1 1.9 1.5L19 11"/>)"
                   R"(<rect x="3" y="11" width="18" height="6" rx="2"/><path d="M6 17v2M18 17v2M7 14h.01M17 14h.01"/>)";
        case IconKind::star:
            return R"(<path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z")"
                   R"( fill="currentColor"/>)";
        case IconKind::sdCard:
            return R"(<path d="M8 3h10a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V7z"/>)"
                   R"(<path d="M10 7v3M13 7v3M16 7v3"/>)";
        case IconKind::clock:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>)";
        case IconKind::eject:
            return R"(<path d="M12 5l7 8H5z"/><path d="M5 18h14"/>)";
        case IconKind::speed:
            return R"(<path d="M4 17a8 8 0 1 1 16 0"/><path d="M12 17l4-5"/>)";
        case IconKind::lightbulb:
            return R"(<path d="M9 18h6M10 21h4"/><path d="M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2V16h5v-.1)"
                   R"(c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z"/>)";
        case IconKind::usbOff:
            return R"(<path d="M12 3v14"/><path d="M9 6l3-3 3 3"/><circle cx="12" cy="19" r="2"/><path d="M3 3l18 18"/>)";
        case IconKind::errorCircle:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5h.01"/>)";
        case IconKind::checkCircleFilled:
            return R"(<circle cx="12" cy="12" r="9" fill="currentColor" fill-opacity="0.35"/>)"
                   R"(<path d="M8 12.5l3 3 5-6" stroke-width="2.5"/>)";
        case IconKind::blockCircle:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M5.7 5.7l12.6 12.6"/>)";
        case IconKind::build:
            return R"(<path d="M14.5 4.5a4.5 4.5 0 0 0 5 6L12 18a2.1 2.1 0 0 1-3-3l7.5-7.5a4.5 4.5 0 0 0-2-3z"/>)"
                   R"(<path d="M4 20l5-5"/>)";
        case IconKind::help:
            return R"(<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6V14")"
                   R"(/><path d="M12 17h.01"/>)";
        case IconKind::carFilled:
            return R"(<path d="M5 11l1.5-4.5A2 2 0 0 1 8.4 5h7.2a2 2 0 0 1 1.9 1.5L19 11"/>)"
                   R"(<rect x="3" y="11" width="18" height="6" rx="2" fill="currentColor"/>)"
                   R"(<path d="M6 17v2M18 17v2"/>)";
        case IconKind::sidebar:
            return R"(<rect x="3" y="4" width="18" height="16" rx="2"/>)"
                   R"(<rect x="3" y="4" width="6" height="16" rx="2" fill="currentColor"/>)";
        case IconKind::sidebarOutline:
            return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>)";
        case IconKind::insights:
            return R"(<path d="M3 20h18"/><path d="M4 15l5-5 4 4 7-7"/><path d="M16 7h4v4"/>)";
        case IconKind::videocamOff:
            return R"(<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3z"/>)"
                   R"(<path d="M2 3l20 18"/>)";
        case IconKind::photoOff:
            return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 17l5-5 4 4 3-3 6 6"/>)"
                   R"(<path d="M2 2l20 20"/>)";
        case IconKind::history:
            return R"(<path d="M4 12a8 8 0 1 0 2.3-5.7"/><path d="M4 4v4h4"/><path d="M12 8v4l3 2"/>)";
        case IconKind::skipNext:
            return R"(<path d="M6 6l8 6-8 6z" fill="currentColor"/><path d="M18 6v12"/>)";
        case IconKind::hourglass:
            return R"(<path d="M7 3h10M7 21h10M8 3c0 5 8 5 8 9s-8 4-8 9M16 3c0 5-8 5-8 9s8 4 8 9"/>)";
        case IconKind::linkOff:
            return R"(<path d="M9 15l-1.5 1.5a3.5 3.5 0 0 1-5-5L5 9M15 9l1.5-1.5a3.5 3.5 0 0 1 5 5L19 15")"
                   R"(/><path d="M3 3l18 18"/>)";
    }
    return "";
}

}  // namespace

namespace icons {

QPixmap pixmap(IconKind kind, const QColor& color, int size, qreal devicePixelRatio) {
    if (devicePixelRatio <= 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        devicePixelRatio = screen ? screen->devicePixelRatio() : 1.0;
    }
    // Painted cards draw several icons each frame; rendering the SVG anew each time made scrolling slow.
    const QString key = QStringLiteral("icon:%1:%2:%3:%4")
                            .arg(int(kind))
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(size)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    const QString svg = QStringLiteral(
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                            "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
                            "stroke-linejoin=\"round\">%1</svg>")
                            .arg(QString::fromLatin1(body(kind)))
                            .replace(QLatin1String("currentColor"), color.name(QColor::HexRgb));
    QSvgRenderer renderer(svg.toUtf8());
    const int device = qRound(size * devicePixelRatio);
    QPixmap result(device, device);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

QIcon icon(IconKind kind, const QColor& color, int size) {
    QIcon result;
    result.addPixmap(pixmap(kind, color, size), QIcon::Normal);
    QColor disabled = color;
    disabled.setAlphaF(0.38);
    result.addPixmap(pixmap(kind, disabled, size), QIcon::Disabled);
    return result;
}

}  // namespace icons
