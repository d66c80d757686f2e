/*
 * Lays out a fixed-width column with the product name at the top and the version at the bottom,
 * kept apart by a stretch.
 */
#include "widgets/sidebar.h"

#include <QLabel>
#include <QVBoxLayout>

#include "velmora_version.h"

Sidebar::Sidebar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 24, 20, 16);
    layout->setSpacing(4);
    _product = new QLabel(QStringLiteral("Velmora"), this);
    _product->setObjectName(QStringLiteral("sidebarProduct"));
    QFont heading = _product->font();
    // Scales the inherited size, so 10 points become 15.
    heading.setPointSizeF(heading.pointSizeF() * 1.5);
    heading.setWeight(QFont::DemiBold);
    _product->setFont(heading);
    layout->addWidget(_product);
    layout->addStretch(1);
    _version = new QLabel(QLatin1String("v") + QLatin1String(velmora::kVersion), this);
    _version->setObjectName(QStringLiteral("sidebarVersion"));
    layout->addWidget(_version);
}
