# The reader's side of screenreader.sh: finds the server window on the
# accessibility bus, reads its log and listens to it while the server starts
# and a client arrives, then moves into the log by keyboard and follows the
# text cursor there; reads the roster as clients come and go and the server
# stops. Exits non-zero, saying why, when anything is missing.
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

import e2etools
from e2etools import application, find, steady

PORT = int(sys.argv[1])
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def deliver_events():
    """Lets the bus deliver the events that wait for this process."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(predicate, seconds=10):
    return e2etools.wait_for(predicate, seconds, between=deliver_events)


app = wait_for(lambda: application("QuilletServer"), 20)
check(app is not None, "the server is on the accessibility bus")
if app is None:
    sys.exit(1)
log = wait_for(lambda: find(app, "Log"))
check(log is not None, 'a control named "Log"')
if log is None:
    sys.exit(1)
states = log.getState()
check(states.contains(pyatspi.STATE_MULTI_LINE) and not states.contains(pyatspi.STATE_EDITABLE),
      "the log is read-only multi-line text")
text = log.queryText()
check(text.characterCount == 0, "the log starts empty")

inserted = []
pyatspi.Registry.registerEventListener(
    lambda event: inserted.append(event.any_data) if event.source == log else None,
    "object:text-changed:insert")

# The window reads server.txt when it is first activated.
subprocess.run(["xdotool", "search", "--sync", "--name", "^Quillet Server$", "windowactivate", "--sync"],
               check=False, timeout=20)


def address_shown():
    edit = find(app, "IP address", "text")
    return edit is not None and edit.queryText().getText(0, -1) == "127.0.0.1"


check(wait_for(address_shown), "the IP address edit reads the address from server.txt")

# Start, pressed through the bus as a screen reader user would: the log says
# so, and the reader hears it.
start_button = wait_for(lambda: find(app, "Start", "push button"))
check(start_button is not None, 'a button named "Start"')
if start_button is None:
    sys.exit(1)
actions = start_button.queryAction()
names = [actions.getName(i) for i in range(actions.nActions)]
check("Press" in names, "Start can be pressed: %r" % names)
actions.doAction(names.index("Press") if "Press" in names else 0)
started = "Quillet Server started at IP=127.0.0.1, port=%d" % PORT
check(wait_for(lambda: started in inserted), "the start is announced")
check(text.getText(0, -1) == started, "the log reads the start line")
# Text attributes reach the reader: a log line is plain text, not a heading.
attributes = text.getAttributeRun(0, False)
check("weight:400" in attributes[0] and attributes[2] == len(started),
      "the start line reads as one run of normal weight: %r" % (attributes,))
light = find(app, "Server status: Running")
check(light is not None, "the status light says Running in its name")

# A client arrives: its line is announced and can be read line by line.
client = None
end = time.time() + 10
while client is None and time.time() < end:
    try:
        client = socket.create_connection(("127.0.0.1", PORT), timeout=2,
                                          source_address=("127.0.1.77", 0))
    except OSError:
        time.sleep(0.1)
arrived = "Quillet client with IP=127.0.1.77 connected"
check(wait_for(lambda: "\n" + arrived in inserted), "the arrival is announced")
line, start, end = text.getTextAtOffset(text.characterCount - 1, pyatspi.TEXT_BOUNDARY_LINE_START)
check(line.rstrip("\n") == arrived, "the last line reads the arrival: %r" % line)
check(text.getText(0, -1) == started + "\n" + arrived, "the whole log reads both lines")

# The keyboard reaches the log: F6 moves the focus there, Down moves the text
# cursor to the second line and the reader is told where it went and reads
# that line there; Shift+End selects it, and Escape goes back to Start.
moves = []
pyatspi.Registry.registerEventListener(
    lambda event: moves.append(event.detail1) if event.source == log else None, "object:text-caret-moved")
selections = []
pyatspi.Registry.registerEventListener(
    lambda event: selections.append(True) if event.source == log else None, "object:text-selection-changed")
subprocess.run(["xdotool", "search", "--sync", "--name", "^Quillet Server$", "windowactivate", "--sync"],
               check=False, timeout=20)
check(wait_for(lambda: start_button.getState().contains(pyatspi.STATE_FOCUSED)), "Start has the focus")
subprocess.run(["xdotool", "key", "F6"], check=False, timeout=20)
check(wait_for(lambda: log.getState().contains(pyatspi.STATE_FOCUSED)), "F6 puts the focus in the log")
second = len(started) + 1
subprocess.run(["xdotool", "key", "Down"], check=False, timeout=20)
check(wait_for(lambda: second in moves), "Down moves the cursor to the second line: %r" % moves)
check(text.caretOffset == second, "the cursor stands at the second line's start: %r" % text.caretOffset)
line, start, end = text.getTextAtOffset(text.caretOffset, pyatspi.TEXT_BOUNDARY_LINE_START)
check(line.rstrip("\n") == arrived, "the line at the cursor reads the arrival: %r" % line)
subprocess.run(["xdotool", "key", "shift+End"], check=False, timeout=20)
check(wait_for(lambda: selections and text.getNSelections() == 1), "Shift+End selects, and the reader is told")
if text.getNSelections() == 1:
    check(text.getSelection(0) == (second, second + len(arrived)),
          "the selection is the arrival line: %r" % (text.getSelection(0),))
subprocess.run(["xdotool", "key", "Escape"], check=False, timeout=20)
check(wait_for(lambda: start_button.getState().contains(pyatspi.STATE_FOCUSED)), "Escape goes back to Start")

# The roster: a list named "Clients" whose items are the connected clients'
# addresses, newest first; it follows arrivals, a "bye" and the stop.
roster = find(app, "Clients", "list")
check(roster is not None, 'a list named "Clients"')


def roster_rows():
    """The rows' names, from one walk over the list that no row left midway
    (a walk that met one is walked again)."""
    def walk():
        rows = []
        for i in range(roster.childCount if roster is not None else 0):
            item = roster.getChildAtIndex(i)
            rows.append(item.name if item is not None and item.getRoleName() == "list item" else None)
        return rows
    return steady(walk)


def roster_reads(expected, what):
    check(wait_for(lambda: roster_rows() == expected), "%s: %r" % (what, roster_rows()))


def connect_from(source):
    end = time.time() + 10
    while time.time() < end:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=2, source_address=(source, 0))
        except OSError:
            time.sleep(0.1)
    return None


roster_reads(["127.0.1.77"], "the roster reads the first client")
second = connect_from("127.0.1.78")
roster_reads(["127.0.1.78", "127.0.1.77"], "an arrival reads on top")
third = connect_from("127.0.1.77")
roster_reads(["127.0.1.77", "127.0.1.78", "127.0.1.77"], "an address connected twice reads twice")
if second is not None:
    second.sendall(b"bye")
roster_reads(["127.0.1.77", "127.0.1.77"], 'the roster without the client that said "bye"')
stop_button = find(app, "Stop", "push button")
check(stop_button is not None, 'a button named "Stop" while the server runs')
if stop_button is not None:
    actions = stop_button.queryAction()
    actions.doAction(0)
roster_reads([], "the roster is empty once the server stops")

for peer in (client, second, third):
    if peer is not None:
        peer.close()

sys.exit(1 if failures else 0)
