# What a screen reader user hears from the client, its conversation line by
# line among it, and from the server's roster: the real Orca, its speech read
# from its debug file (every "SPEECH OUTPUT" line with Orca's time). Run by
# orca.sh once Orca has started; exits non-zero, saying why, when a check fails.
import datetime
import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2etools import (ScriptedServer, activate, active_window, application, check, client_window,  # noqa: E402
                      failures, find, free_ports, start_client, stop_client, wait_for, window_named, xdotool)

import pyatspi  # noqa: E402

CLIENT = sys.argv[1]
SERVER = sys.argv[2]
WORK = os.environ["WORK"]
ORCA_LOG = os.environ["ORCA_LOG"]
# Spoken within this long of the message leaving the server.
WITHIN = datetime.timedelta(seconds=2)
# Messages closer together than this are summed up: after a quiet interval
# the next one is spoken at once.
INTERVAL = 2.0

SPEECH = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d+) - SPEECH OUTPUT: '(.*)'[\[{]")


def speech():
    """Everything Orca has said so far: (time, text)."""
    said = []
    today = datetime.date.today()
    with open(ORCA_LOG, errors="replace") as log:
        for line in log:
            m = SPEECH.match(line)
            if m:
                h, mi, s, us, text = m.groups()
                at = datetime.datetime.combine(today, datetime.time(int(h), int(mi), int(s), int(us[:6])))
                said.append((at, text))
    return said


def heard(fragment, since, seconds=10):
    """The first thing said after since that contains fragment, waiting up to
    seconds for Orca to write it (its debug file is buffered)."""
    def find():
        for at, text in speech():
            if at >= since and fragment in text:
                return at, text
        return None
    return wait_for(find, seconds, 0.1)


def spoken_in_time(fragment, since, what):
    found = heard(fragment, since)
    if not found:
        check(False, "%s: %r is spoken (Orca said: %r)" % (what, fragment, [t for a, t in speech() if a >= since]))
        return
    at, text = found
    check(at - since <= WITHIN, "%s: %r is spoken within %s (after %.2f s)" % (what, text, WITHIN, (at - since).total_seconds()))


def unanswered_port():
    """A listener on loopback whose queue of waiting connections is full, so
    the kernel drops every further SYN: an attempt to it gets no answer, as
    one to a machine that is off. Returns the port and what must stay open."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    fillers = [socket.create_connection(("127.0.0.1", port), 5) for _ in range(2)]

    def full():
        info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        waiting, most = struct.unpack_from("II", info, 24)  # tcpi_unacked, tcpi_sacked
        return waiting > most
    check(wait_for(full, 5), "a port that does not answer")
    return port, [listener] + fillers


def click_on(node):
    """A real click in the middle of an accessible control."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool("mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1")


server = ScriptedServer()
# One port nobody listens on, so that Connect is refused, and one for the real
# server window further on.
refused, server_port = free_ports(2)
client = start_client(CLIENT, WORK, refused)
window = client_window()
if not check(window is not None, "the client window appears"):
    sys.exit(1)
check(activate(window), "the client window is active")
app = wait_for(lambda: application("QuilletClient"), 20)
if not check(app is not None, "the client is on the accessibility bus"):
    sys.exit(1)
check(heard("Connect push button", datetime.datetime.now() - datetime.timedelta(seconds=60)) is not None,
      "Orca reads the window: the focus is on Connect")

# A failed Connect: the error box is spoken, its text included.
since = datetime.datetime.now()
xdotool("key", "Return")
spoken_in_time("QuilletClient returned the error message: Connection refused", since, "failed Connect")
xdotool("key", "Return")
check(wait_for(lambda: active_window() == window, 10), "the box is closed")

port_edit = find(app, "Port", "text")
connect_button = find(app, "Connect", "push button")


def connect_to(port):
    """Types the port into the port edit and clicks Connect; returns when."""
    if port_edit is not None:
        port_edit.queryEditableText().setTextContents(str(port))
    check(wait_for(lambda: port_edit is not None and port_edit.queryText().getText(0, -1) == str(port)),
          "the port edit holds port %d" % port)
    since = datetime.datetime.now()
    if connect_button is not None:
        click_on(connect_button)
    return since


# An attempt that gets no answer is spoken while it waits.
silent_port, silent = unanswered_port()
since = connect_to(silent_port)
spoken_in_time("Connecting to 127.0.0.1 port %d" % silent_port, since, "pending Connect")

# A successful Connect, in place of the pending attempt, to the port typed
# into the port edit.
since = connect_to(server.port)
if not check(server.accept(), "the client connects"):
    sys.exit(1)
spoken_in_time("Connected to 127.0.0.1 port %d" % server.port, since, "Connect")
server.send(b"list 127.0.0.1 127.0.1.5")
time.sleep(0.5)

# A message in front, wherever the focus is: on a button, in the message
# field, in the conversation.
disconnect_button = find(app, "Disconnect", "push button")
check(disconnect_button is not None and disconnect_button.getState().contains(pyatspi.STATE_FOCUSED),
      "the focus is on the Disconnect button")
time.sleep(INTERVAL + 0.2)
since = server.send(b"msg 127.0.1.5 hello on the button")
spoken_in_time("127.0.1.5: hello on the button", since, "focus on a button")

for name, role, place, words in (("Message", "text", "the message field", "hello in the field"),
                                  ("Messages", None, "the conversation", "hello in the conversation")):
    node = find(app, name, role)
    if node is not None:
        click_on(node)
    check(wait_for(lambda: node is not None and node.getState().contains(pyatspi.STATE_FOCUSED)),
          "the focus is in " + place)
    time.sleep(INTERVAL + 0.2)
    since = server.send(b"msg 127.0.1.5 " + words.encode())
    spoken_in_time("127.0.1.5: " + words, since, "focus in " + place)

# Line by line in the conversation, as the arrow keys reach each line: a
# heading is heard as one, and a message that takes a heading's text, or the
# word read before a heading, is not.
for text in ("  From 127.0.1.5:", "Heading:   From 127.0.1.5:"):
    since = server.send(b"msg 127.0.1.5 " + text.encode())
    check(heard("127.0.1.5: " + text, since) is not None, "the message %r is announced" % text)


def line_heard(key, fragment, seconds=10):
    """The first thing Orca says after key that holds fragment, or None."""
    since = datetime.datetime.now()
    xdotool("key", key)
    found = heard(fragment, since, seconds)
    return found[1] if found else None


# Orca may still be busy with the announcements just made when the first key
# comes, and then says nothing of that caret move. The caret is moved off the
# first line and back again until Orca reads it, a few times at most: what it
# reads there is what is checked.
first = None
for _ in range(3):
    first = line_heard("ctrl+Home", "From 127.0.1.5:", 3)
    if first is not None:
        break
    line_heard("Down", "hello on the button", 3)
said = [first]
for fragment in ("hello on the button", "hello in the field", "hello in the conversation",
                 "From 127.0.1.5:", "From 127.0.1.5:"):
    said.append(line_heard("Down", fragment))
check(None not in said, "Orca reads each line of the conversation as the arrow keys reach it: %r" % said)
heading, forged, escaped = said[0], said[4], said[5]
check(heading is not None and heading.lstrip().startswith("Heading"), "Orca reads the heading as one: %r" % heading)
check(forged is not None and forged != heading and not forged.lstrip().lower().startswith("heading"),
      "Orca reads a message with a heading's text as a message: %r" % forged)
check(escaped is not None and escaped.lstrip().startswith("Message"),
      "Orca reads a message that begins with the word read before a heading as a message: %r" % escaped)

# A burst from many senders: the rest after the first are summed up in one
# announcement with the newest. (Whether Orca speaks the first one, shown as
# the burst's lines reach the conversation, is Orca's choice: it is not
# checked here; how many announcements a burst makes is tst_notice's.)
message_field = find(app, "Message", "text")
if message_field is not None:
    click_on(message_field)
time.sleep(INTERVAL + 0.2)
since = datetime.datetime.now()
for i in range(50):
    server.send(b"msg 10.0.0.%d burst %d" % (i + 1, i))
    time.sleep(0.002)
summary = heard("messages from", since)
check(summary is not None and re.search(r"(\d+) messages from \1 senders\. 10\.0\.0\.50: burst 49", summary[1]),
      "the rest of the burst is spoken as one summary: %r" % (summary,))

# Behind: the desktop notification is spoken.
xdotool("windowminimize", window)
check(wait_for(lambda: active_window() != window, 10), "the client window is behind")
time.sleep(1)
since = server.send(b"msg 127.0.1.5 hello from behind")
spoken_in_time("127.0.1.5 hello from behind", since, "window behind")

stop_client(client)
server.close()
for sock in silent:
    sock.close()

# The server's roster: Tab from Start reaches the Clients list, and its rows
# are read as the arrow keys move over them.
server_dir = os.path.join(WORK, "server")
os.makedirs(server_dir, exist_ok=True)
quillet_server = start_client(SERVER, server_dir, server_port)
server_window = wait_for(lambda: window_named("Quillet Server"), 20, 0.1)
if not check(server_window is not None and activate(server_window), "the server window is active"):
    sys.exit(1)
# server.txt names the address, so the focus starts on Start.
xdotool("key", "space")


def join(source):
    """A client from source, once the server listens; None if it never does."""
    for _ in range(50):
        peer = socket.socket()
        peer.bind((source, 0))
        peer.settimeout(10)
        if peer.connect_ex(("127.0.0.1", server_port)) == 0:
            return peer
        peer.close()
        time.sleep(0.2)
    return None


peers = [join(source) for source in ("127.0.1.21", "127.0.1.22")]
for peer in peers:
    check(peer is not None and peer.recv(4096).startswith(b"list"), "a client joins the server")
time.sleep(0.5)
since = datetime.datetime.now()
xdotool("key", "Tab")
check(heard("Clients", since) is not None and heard("List with 2 items", since) is not None,
      "Orca names the Clients list and its two rows")
# The list comes to its first row, the newest client: Down reads the next
# row, Up the first again.
for key, address in (("Down", "127.0.1.21"), ("Up", "127.0.1.22")):
    since = datetime.datetime.now()
    xdotool("key", key)
    check(heard(address, since) is not None, "Orca reads the roster row %s" % address)
for peer in peers:
    if peer is not None:
        peer.close()
stop_client(quillet_server)

if failures:
    print("--- Orca said")
    for at, text in speech():
        print(at.time(), text)
sys.exit(1 if failures else 0)
