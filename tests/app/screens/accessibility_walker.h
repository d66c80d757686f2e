#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QList>
#include <QSet>
#include <QWidget>

namespace testing_support {

// What a screen reader does beside the window: it hears every accessibility event and asks the
// event's object for its name, role and state at once, as the platform bridge does, and it walks the
// tree from the window down, holding the ids it met and asking for them again later. Use one at a
// time: the update handler is process-wide.
class AccessibilityWalker {
  public:
    // With the platform's bridge active (QT_LINUX_ACCESSIBILITY_ALWAYS_ON on xcb) the bridge hears the
    // events and tells its bus, as beside a real screen reader. Without it the handler of our own hears
    // nothing on Qt 6.4: Qt hands events to a handler only while a platform bridge is active, so the
    // walks alone ask the tree then.
    AccessibilityWalker() {
        current() = this;
        if (!QAccessible::isActive()) {
            _previous = QAccessible::installUpdateHandler(&AccessibilityWalker::heard);
            _installed = true;
        }
    }
    ~AccessibilityWalker() {
        if (!_bridged()) QAccessible::installUpdateHandler(_previous);
        current() = nullptr;
    }
    // Whether the platform's own bridge is active.
    static bool bridged() { return QAccessible::isActive(); }
    AccessibilityWalker(const AccessibilityWalker&) = delete;
    AccessibilityWalker& operator=(const AccessibilityWalker&) = delete;

    // One walk of the whole tree under the window; every id met before is asked for again first.
    void walk(QWidget* window) {
        const QList<QAccessible::Id> held = _held;
        _held.clear();
        for (QAccessible::Id id : held) {
            if (QAccessibleInterface* iface = QAccessible::accessibleInterface(id)) read(iface);
        }
        if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window)) visit(root, 0);
        ++_walks;
    }

    int walks() const { return _walks; }
    qint64 eventsHeard() const { return _events; }
    qint64 interfacesRead() const { return _read; }

  private:
    static AccessibilityWalker*& current() {
        static AccessibilityWalker* walker = nullptr;
        return walker;
    }

    static void heard(QAccessibleEvent* event) {
        AccessibilityWalker* walker = current();
        if (!walker) return;
        ++walker->_events;
        // The bridge asks the event's object and its parent for what it tells the client.
        QAccessibleInterface* iface = event->accessibleInterface();
        if (!iface) return;
        walker->read(iface);
        if (QAccessibleInterface* parent = iface->parent()) walker->read(parent);
    }

    void read(QAccessibleInterface* iface) {
        if (!iface->isValid()) return;
        ++_read;
        (void)iface->role();
        (void)iface->state();
        (void)iface->text(QAccessible::Name);
        (void)iface->text(QAccessible::Description);
        (void)iface->text(QAccessible::Value);
        (void)iface->rect();
        if (QAccessibleValueInterface* value = iface->valueInterface()) (void)value->currentValue();
        _held.append(QAccessible::uniqueId(iface));
    }

    void visit(QAccessibleInterface* iface, int depth) {
        read(iface);
        if (depth > 64) return;
        const int count = iface->childCount();
        for (int i = 0; i < count; ++i) {
            QAccessibleInterface* child = iface->child(i);
            if (!child || !child->isValid()) continue;
            (void)iface->indexOfChild(child);
            visit(child, depth + 1);
        }
    }

    bool _bridged() const { return !_handlerInstalled(); }
    bool _handlerInstalled() const { return _installed; }
    QAccessible::UpdateHandler _previous = nullptr;
    bool _installed = false;
    QList<QAccessible::Id> _held;
    int _walks = 0;
    qint64 _events = 0;
    qint64 _read = 0;
};

}  // namespace testing_support
