# Prints what the accessibility bus shows of one application, for tst_e2e:
# one line per accessible under it, tab-separated: the parent's name, the
# role, the name, the description, and "showing" and "selected" where those
# states hold. Exits 1 when the application is not on the bus.
#   accessibletree.py APPLICATION
import sys

import pyatspi

from e2etools import application, steady


def walk(node, parent, out):
    states = node.getState()
    flags = [flag for flag, state in (("showing", pyatspi.STATE_SHOWING), ("selected", pyatspi.STATE_SELECTED))
             if states.contains(state)]
    fields = [parent, node.getRoleName(), node.name or "", node.description or "", ",".join(flags)]
    # A text with a tab or a line break would split its line: none is expected.
    out.append("\t".join(field.replace("\t", " ").replace("\n", " ") for field in fields))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, node.name or "", out)


app = application(sys.argv[1])
if app is None:
    sys.exit(1)


def snapshot():
    out = []
    walk(app, "", out)
    return out


lines = steady(snapshot)
if lines is None:
    sys.exit(1)
print("\n".join(lines))
