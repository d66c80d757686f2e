# A screen reader's part beside the window under test: it hears every object, window and focus event
# and asks the event's object and its parent what a reader tells, and it walks the application's tree
# over and over. Ends when it is killed.
import pyatspi
from gi.repository import GLib


def read(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    try:
        accessible.name
        accessible.getRoleName()
        accessible.getState().getStates()
        accessible.description
        for i in range(accessible.childCount):
            read(accessible.getChildAtIndex(i), depth + 1)
    except Exception:
        # An object gone between two questions is what the application must survive, not the client.
        pass


def heard(event):
    try:
        source = event.source
        source.name
        source.getRoleName()
        source.getState().getStates()
        parent = source.parent
        if parent is not None:
            parent.name
            parent.childCount
    except Exception:
        pass


def walk():
    try:
        for application in pyatspi.Registry.getDesktop(0):
            if application is not None and application.name and "test" in application.name:
                read(application)
    except Exception:
        pass
    return True


pyatspi.Registry.registerEventListener(heard, "object", "window", "focus")
GLib.timeout_add(100, walk)
pyatspi.Registry.start()
