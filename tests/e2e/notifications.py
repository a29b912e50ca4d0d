# The client's desktop notifications, seen on the session bus that a real
# notification server (notification-daemon) serves: what the client asks for,
# what the server answers, what happens when the user clicks a bubble, and a
# flood from made-up senders summed up in one notification.
# Run by notifications.sh inside a private session bus; exits non-zero,
# saying why, when a check fails.
import os
import re
import signal
import sys
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2etools import (ScriptedServer, activate, active_window, check, client_window, failures,  # noqa: E402
                      start_client, stop_client, wait_for, window_named, xdotool)

CLIENT = sys.argv[1]
WORK = os.environ["WORK"]
INTERFACE = "org.freedesktop.Notifications"
MAX_BODY = 200
# A burst's notification is updated at most once this often, and a message
# this long after the one before is news again.
INTERVAL = 2.0


class Monitor:
    """Every notification call, reply and signal on the session bus, through
    a monitoring connection of its own."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []      # dicts: member, sender, serial, args, time seen, reply (filled in later)
        self.signals = []    # (member, args)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.bus.add_filter(self._filter)
        rules = ["type='method_call',interface='%s'" % INTERFACE, "type='signal',interface='%s'" % INTERFACE,
                 "type='method_return'", "type='error'"]
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                           "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None, Gio.DBusCallFlags.NONE,
                           5000, None)

    def _filter(self, connection, message, incoming):
        if not incoming:
            return message
        kind = message.get_message_type()
        body = message.get_body()
        args = body.unpack() if body is not None else ()
        with self.lock:
            if kind == Gio.DBusMessageType.METHOD_CALL and message.get_interface() == INTERFACE:
                self.calls.append({"member": message.get_member(), "sender": message.get_sender(),
                                   "serial": message.get_serial(), "args": args, "time": time.time(),
                                   "reply": None})
            elif kind == Gio.DBusMessageType.SIGNAL and message.get_interface() == INTERFACE:
                self.signals.append((message.get_member(), args))
            elif kind in (Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR):
                for call in self.calls:
                    if call["serial"] == message.get_reply_serial() and call["sender"] == message.get_destination():
                        call["reply"] = (message.get_error_name() if kind == Gio.DBusMessageType.ERROR
                                         else args)
        # The answer to BecomeMonitor itself goes on to the call that waits for it.
        return message if message.get_destination() == connection.get_unique_name() else None

    def notifies(self, summary=None):
        with self.lock:
            return [dict(c) for c in self.calls if c["member"] == "Notify"
                    and (summary is None or c["args"][3] == summary)]

    def closes(self):
        with self.lock:
            return [c["args"][0] for c in self.calls if c["member"] == "CloseNotification"]

    def signal_list(self, member):
        with self.lock:
            return [args for name, args in self.signals if name == member]


def answered(calls):
    return calls and all(c["reply"] is not None for c in calls)


def session_call(method, signature="", args=()):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync(INTERFACE, "/org/freedesktop/Notifications", INTERFACE, method,
                         GLib.Variant("(%s)" % signature, args) if signature else None, None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def server_running():
    try:
        return session_call("GetServerInformation")
    except GLib.Error:
        return None


check(wait_for(server_running, 20) is not None, "the notification server answers on the session bus")
capabilities = session_call("GetCapabilities")[0]
check("body-markup" in capabilities and "actions" in capabilities,
      "the server reads markup and offers actions: %r" % (capabilities,))
monitor = Monitor()

server = ScriptedServer()
client = start_client(CLIENT, WORK, server.port)
window = client_window()
if not check(window is not None, "the client window appears"):
    sys.exit(1)
check(activate(window), "the client window is active")
# The address is in server.txt, so the focus starts on Connect.
xdotool("key", "Return")
if not check(server.accept(), "the client connects"):
    sys.exit(1)
server.send(b"list 127.0.0.1 127.0.1.5 127.0.1.6 127.0.1.7")
time.sleep(0.3)

# In front: the user is reading the conversation, so no notification.
server.send(b"msg 127.0.1.5 seen in the window")
time.sleep(1)
check(monitor.notifies() == [], "no notification while the window is active")

xdotool("windowminimize", window)
check(wait_for(lambda: active_window() != window, 10), "the client window is no longer active")
# Qt takes the loss of focus as the window's deactivation a moment later.
time.sleep(1)

# Behind: summary the sender, body the text, escaped for a server that reads markup.
text = '<b>bold</b> & "quoted" <a href="x">link</a>'
server.send(("msg 127.0.1.5 " + text).encode())
first = wait_for(lambda: answered(monitor.notifies("127.0.1.5")), 5)
if not check(first, "a message behind raises a notification"):
    print(monitor.calls, monitor.signals)
    sys.exit(1)
call = monitor.notifies("127.0.1.5")[0]
app, replaces, icon, summary, body, actions, hints, timeout = call["args"]
check(app == "Quillet Client" and replaces == 0 and icon == "net.quillet.QuilletClient",
      "a new notification from the client, with its icon: %r" % ((app, replaces, icon),))
check(body == "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;",
      "the body is the text, escaped: %r" % body)
check(actions[0::2] == ["default"], "the one action is the default one: %r" % (actions,))
check(hints.get("desktop-entry") == "net.quillet.QuilletClient", "the desktop entry is named: %r" % (hints,))
first_id = call["reply"][0] if isinstance(call["reply"], tuple) else None
check(isinstance(first_id, int) and first_id > 0, "the server shows it: %r" % (call["reply"],))

# A long text with control characters is cut, whole characters only. It
# comes after a quiet interval, so it is news of its own, not part of a burst.
time.sleep(INTERVAL + 0.5)
long_text = "\x01" + "é" * 300 + "\U0001F600" * 50
server.send(("msg 127.0.1.6 " + long_text).encode())
check(wait_for(lambda: answered(monitor.notifies("127.0.1.6")), 5), "another sender, another notification")
calls6 = monitor.notifies("127.0.1.6")
body6 = calls6[0]["args"][4] if calls6 else ""
check(calls6 and calls6[0]["args"][1] == 0, "a second sender's notification is a new one")
check(len(body6) == MAX_BODY and body6.endswith("\u2026") and body6.startswith(" é"),
      "a long body is cut to %d characters, a control character blanked: %d %r" % (MAX_BODY, len(body6), body6[:5]))

# A burst from one sender: one notification, updated in place, at once and
# then once more an interval later.
time.sleep(INTERVAL + 0.5)
burst = 40
start = time.time()
for i in range(burst):
    server.send(("msg 127.0.1.7 burst line %d" % i).encode())
    time.sleep(0.01)
last = "burst line %d" % (burst - 1)
check(wait_for(lambda: answered(monitor.notifies("127.0.1.7"))
               and monitor.notifies("127.0.1.7")[-1]["args"][4] == last, 5),
      "the burst's notification ends with its last line")
burst_calls = monitor.notifies("127.0.1.7")
ids = {c["reply"][0] for c in burst_calls if isinstance(c["reply"], tuple)}
check(len(ids) == 1, "the whole burst is one notification: ids %r over %d calls" % (ids, len(burst_calls)))
check(all(c["args"][1] == burst_calls[0]["reply"][0] for c in burst_calls[1:]),
      "every update names the notification it replaces")
check(len(burst_calls) <= 2, "the burst is told at once and updated once: %d calls" % len(burst_calls))

# The same sender after the burst is news again: the old one goes, a new one comes.
time.sleep(INTERVAL + 0.5)
server.send(b"msg 127.0.1.7 after the burst")
check(wait_for(lambda: answered(monitor.notifies("127.0.1.7")) and
               monitor.notifies("127.0.1.7")[-1]["args"][4] == "after the burst", 5),
      "a message after the burst is notified")
after = monitor.notifies("127.0.1.7")[-1]
burst_id = next(iter(ids)) if ids else None
gone = set(monitor.closes()) | {args[0] for args in monitor.signal_list("NotificationClosed")}
check(after["args"][1] == 0 and burst_id in gone,
      "after the burst: the burst's notification is gone and a new one shown: %r %r" % (after["args"][1], gone))

# A server slow to answer: one call at a time per sender, and the texts that
# came meanwhile end in one update with the newest.
NOTIFYD = int(os.environ["NOTIFYD_PID"])
time.sleep(INTERVAL + 0.5)
os.kill(NOTIFYD, signal.SIGSTOP)
try:
    for i in range(10):
        server.send(("msg 127.0.1.8 while the server stalls %d" % i).encode())
        time.sleep(0.02)
    time.sleep(0.5)
    stalled = monitor.notifies("127.0.1.8")
finally:
    os.kill(NOTIFYD, signal.SIGCONT)
check(len(stalled) == 1, "while the server does not answer, one call waits: %d" % len(stalled))
check(wait_for(lambda: answered(monitor.notifies("127.0.1.8")) and len(monitor.notifies("127.0.1.8")) == 2, 5),
      "once it answers, one update follows")
calls8 = monitor.notifies("127.0.1.8")
check(len(calls8) == 2 and calls8[-1]["args"][4] == "while the server stalls 9"
      and calls8[-1]["args"][1] == calls8[0]["reply"][0],
      "the update carries the newest text, in place of the first: %r" % ([c["args"][4] for c in calls8],))

# Clicking the bubble activates it: the window comes back to the front.
bubbles = wait_for(lambda: xdotool("search", "--onlyvisible", "--class", "notification-daemon"), 10)
check(bubbles, "the server shows a bubble")
if bubbles:
    bubble = bubbles.split()[0]
    xdotool("mousemove", "--window", bubble, "20", "20", "click", "1")
    check(wait_for(lambda: any(a == "default" for _, a in monitor.signal_list("ActionInvoked")), 5),
          "the click invokes the default action: %r of %r" % (monitor.signal_list("ActionInvoked"),
                                                               [c["reply"] for c in monitor.notifies()]))
    check(wait_for(lambda: active_window() == window, 10), "the client window is active again")
    # Whatever was up is withdrawn: the user is reading the conversation now.
    latest = calls8[-1]["reply"][0] if calls8 and isinstance(calls8[-1]["reply"], tuple) else None
    check(wait_for(lambda: latest in monitor.closes(), 5),
          "coming to the window withdraws the notifications still up")

# A lying server's flood while the window is behind: 2000 messages from 2000
# made-up senders are one notification, updated at most once an interval, so
# a burst that lasts T seconds makes at most 1 + T / INTERVAL calls (3 or 4 for
# these, sent in about 3 seconds), and coming to the window withdraws it.
xdotool("windowminimize", window)
check(wait_for(lambda: active_window() != window, 10), "the client window is behind for the flood")
time.sleep(1)
before = len(monitor.notifies())
FLOOD = 2000
flood_start = time.time()
for i in range(FLOOD):
    server.send(("msg 10.%d.%d.%d flood %d" % (i >> 16, (i >> 8) & 255, i & 255, i)).encode())
    time.sleep(0.0015)
flood_sent = time.time() - flood_start
newest = "10.0.%d.%d: flood %d" % ((FLOOD - 1) >> 8, (FLOOD - 1) & 255, FLOOD - 1)


def flood_told():
    calls = monitor.notifies()[before:]
    return answered(calls) and calls[-1]["args"][4].split("\n")[0].endswith("flood %d" % (FLOOD - 1))


check(wait_for(flood_told, 30), "the flood's notification ends with its newest message")
# Any update still due has gone out an interval after the one before.
time.sleep(INTERVAL + 0.5)
flood = monitor.notifies()[before:]
print("flood: %d messages sent in %.1f s, %d Notify calls" % (FLOOD, flood_sent, len(flood)), flush=True)
gaps = [b["time"] - a["time"] for a, b in zip(flood, flood[1:])]
# The monitor sees each call a little after the client makes it: room for that.
check(len(flood) >= 2 and all(gap >= INTERVAL - 0.5 for gap in gaps),
      "one call at once, then at most one an interval: %d calls, gaps %r" % (len(flood), gaps[:8]))
flood_id = flood[0]["reply"][0] if flood and isinstance(flood[0]["reply"], tuple) else None
check(flood and flood[0]["args"][1] == 0 and all(c["args"][1] == flood_id for c in flood[1:]),
      "the whole flood is one notification: replaces %r" % ([c["args"][1] for c in flood],))
summary, body = (flood[-1]["args"][3], flood[-1]["args"][4]) if flood else ("", "")
counts = re.fullmatch(r"(\d+) messages from (\d+) senders", summary)
check(counts is not None and counts.group(1) == counts.group(2) and int(counts.group(1)) > FLOOD // 2,
      "the summary counts the messages and senders: %r" % summary)
check(body.startswith(newest) and len(body) <= MAX_BODY,
      "the body holds the newest messages, newest first: %r" % body[:80])

# Coming to the window withdraws every notification the client was given an id for.
check(activate(window), "the client window is active after the flood")
given = {c["reply"][0] for c in monitor.notifies() if isinstance(c["reply"], tuple)}


def left_up():
    return given - set(monitor.closes()) - {args[0] for args in monitor.signal_list("NotificationClosed")}


check(wait_for(lambda: not left_up(), 10), "every notification is withdrawn: %r left" % (left_up(),))
check(flood_id in monitor.closes(), "the flood's notification is closed by the client")

# Without a server nothing breaks: the calls fail, the window carries on.
os.kill(NOTIFYD, signal.SIGTERM)
check(wait_for(lambda: server_running() is None, 10), "the notification server is gone")
xdotool("windowminimize", window)
check(wait_for(lambda: active_window() != window, 10), "the client window is behind again")
time.sleep(1)
before = len(monitor.notifies())
server.send(b"msg 127.0.1.5 nobody shows this")
check(wait_for(lambda: len(monitor.notifies()) > before and answered(monitor.notifies()), 5),
      "the client still asks, and gets an answer at once")
failed = monitor.notifies()[-1]["reply"]
check(isinstance(failed, str), "the answer is an error: %r" % (failed,))
time.sleep(0.3)
sent_at = time.time()
server.send(b"bye")
box = wait_for(lambda: window_named("Network problem"), 5)
check(box is not None and time.time() - sent_at < 3, "the window still answers at once: the bye's box is up")
check(window_named("Network error") is None, "no error box")
check(client.poll() is None, "the client is still running")

stop_client(client)
server.close()
if failures:
    print(open(os.path.join(WORK, "client.log")).read())
sys.exit(1 if failures else 0)
