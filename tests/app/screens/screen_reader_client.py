# A screen reader's part beside the window under test: it hears every object, window and focus event
# and asks the event's object and its parent what a reader tells, it hears every key (and gives it
# back, so the application gets it later, as beside a reader), and it walks the application's tree
# over and over, asking each object for its text, relations, place, value and actions too. Ends when
# it is killed.
import pyatspi
from gi.repository import GLib


def details(accessible):
    # Each of these is a question a reader asks of an object it reaches; most objects lack some.
    for ask in (
        lambda a: a.getAttributes(),
        lambda a: a.getIndexInParent(),
        lambda a: [r.getTarget(0) for r in a.getRelationSet() if r.getNTargets()],
        lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS),
        lambda a: a.queryText().getText(0, -1),
        lambda a: a.queryValue().currentValue,
        lambda a: [a.queryAction().getName(i) for i in range(a.queryAction().nActions)],
        lambda a: a.querySelection().nSelectedChildren,
        lambda a: (a.queryTable().nRows, a.queryTable().nColumns),
    ):
        try:
            ask(accessible)
        except Exception:
            pass


def read(accessible, depth=0, seen=None):
    if accessible is None or depth > 40:
        return
    if seen is None:
        seen = set()
    try:
        # A tree with a cycle in it is walked once.
        if accessible.path in seen:
            return
        seen.add(accessible.path)
        accessible.name
        accessible.getRoleName()
        accessible.getState().getStates()
        accessible.description
        details(accessible)
        for i in range(accessible.childCount):
            read(accessible.getChildAtIndex(i), depth + 1, seen)
    except Exception:
        # An object gone between two questions is what the application must survive, not the client.
        pass


def heard(event):
    try:
        source = event.source
        source.name
        source.getRoleName()
        source.getState().getStates()
        details(source)
        parent = source.parent
        if parent is not None:
            parent.name
            parent.childCount
    except Exception:
        pass


def key(event):
    return False


def walk():
    try:
        for application in pyatspi.Registry.getDesktop(0):
            if application is not None and application.name and "test" in application.name:
                read(application)
    except Exception:
        pass
    return True


pyatspi.Registry.registerEventListener(heard, "object", "window", "focus")
pyatspi.Registry.registerKeystrokeListener(
    key, mask=list(range(256)), kind=(pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT),
    synchronous=True, preemptive=True)
GLib.timeout_add(100, walk)
pyatspi.Registry.start()
