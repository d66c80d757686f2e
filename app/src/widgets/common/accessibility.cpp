#include "widgets/common/accessibility.h"

#include <QAccessibleWidget>

namespace {

constexpr const char* kRoleProperty = "velmoraAccessibleRole";

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

namespace accessibility {

void install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(factory);
}

void setRole(QWidget* widget, QAccessible::Role role) {
    install();
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

}  // namespace accessibility
