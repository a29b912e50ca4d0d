# The driver of interop.sh: the real Windows programs under Wine and the real
# Linux ones on one private display, driven as a user would, with a raw peer
# on the wire that sees each roster the server sends.
#   interop.py SERVER_EXE CLIENT_EXE LINUX_SERVER LINUX_CLIENT
import os
import socket
import subprocess
import sys
import tempfile
import time

import e2etools
from e2etools import failures, free_ports, wait_for, xdotool, activate

SERVER_EXE, CLIENT_EXE, LINUX_SERVER, LINUX_CLIENT = sys.argv[1:5]
WORK = os.environ["WORK"]

# Places of the controls, in design pixels at 120 dpi, scaled to the 96 dpi
# of Xvfb; a window's menu bar is whatever it has above its client area.
SHOTS = os.environ.get("QUILLET_INTEROP_SHOTS")


def check(ok, what):
    """A check; with QUILLET_INTEROP_SHOTS set, a failed one leaves a picture
    of the screen in that folder."""
    if not ok and SHOTS:
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "fail%d.png" % len(failures))], timeout=20)
    return e2etools.check(ok, what)


SCALE = 96.0 / 120.0
MAIN_HEIGHT = 431
START_OR_CONNECT = (415, 56, 94, 31)
CLIENTS_FIRST_ROW = (10, 144, 150, 14)
MESSAGES = (602, 48, 549, 328)


def s(pixels):
    return int(round(pixels * SCALE))


class Window:
    def __init__(self, wid):
        self.wid = wid
        geometry = xdotool("getwindowgeometry", "--shell", wid) or ""
        values = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
        self.top = int(values.get("HEIGHT", "0")) - s(MAIN_HEIGHT)

    def click(self, control):
        x, y, w, h = control
        at = (s(x) + s(w) // 2, self.top + s(y) + s(h) // 2)
        return activate(self.wid) and xdotool("mousemove", "--window", self.wid, str(at[0]), str(at[1]),
                                              "click", "1") is not None

    def copied(self, control, keys):
        """What a user copies from a control (click, then keys), by the clipboard."""
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], timeout=5)
        if not (self.click(control) and xdotool("key", "--clearmodifiers", *keys) is not None):
            return None
        # A copy not yet taken reads as the empty clipboard: the caller's
        # bounded wait copies again.
        try:
            done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n") if done.returncode == 0 else None

    def wait_text(self, control, expected, seconds=15):
        seen = wait_for(lambda: (lambda t: t if t == expected else None)(
            self.copied(control, ["ctrl+a", "ctrl+c"])), seconds, 0.2)
        return seen == expected

    def send_to(self, row, address, text):
        """Chooses the recipient's row, then with the keyboard alone (the
        window may have scrolled its controls, so no clicks): Tab into the
        message, type it, Enter sends."""
        return (self.choose_row(row, address) and xdotool("key", "--clearmodifiers", "Tab") is not None
                and xdotool("type", "--delay", "20", text) is not None
                and xdotool("key", "--clearmodifiers", "Return") is not None)

    def disconnect(self):
        """A click into the roster (whatever the focus rule chose on the way
        in), then back to Disconnect with the keyboard, and press it."""
        return self.click(CLIENTS_FIRST_ROW) and xdotool("key", "--clearmodifiers", "shift+Tab", "space") is not None

    def choose_row(self, row, expected, seconds=15):
        """Selects a roster row as a user does (click, arrow keys), seen by copying it."""
        keys = ["Down"] * row + ["ctrl+c"]
        return wait_for(lambda: self.copied(CLIENTS_FIRST_ROW, keys) == expected, seconds, 0.2)


programs = []


def start(argv, name, ip, port):
    work = tempfile.mkdtemp(prefix=name + ".", dir=WORK)
    with open(os.path.join(work, "server.txt"), "w", newline="") as f:
        f.write("ip=%s\r\nport=%d\r\n" % (ip, port))
    log = open(os.path.join(work, "output.log"), "w")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    programs.append((name, subprocess.Popen(argv, cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT), work))


def open_window(caption, argv, name, ip, port):
    before = set((xdotool("search", "--onlyvisible", "--name", "^%s$" % caption) or "").split())
    start(argv, name, ip, port)
    wid = wait_for(lambda: next(iter(set((xdotool("search", "--onlyvisible", "--name", "^%s$" % caption)
                                          or "").split()) - before), None), 60, 0.2)
    check(wid is not None, "%s shows its window" % name)
    return Window(wid) if wid else None


class Peer:
    """A raw client from its own address, recording what the server sends."""

    def __init__(self, source, port, seconds=20):
        self.data = b""
        end = time.time() + seconds
        while True:
            self.sock = socket.socket()
            self.sock.bind((source, 0))
            try:
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                self.sock.close()
                if time.time() > end:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(0.1)

    def _read(self):
        try:
            chunk = self.sock.recv(65536)
            self.data += chunk
        except socket.timeout:
            pass
        return self.data

    def wait_end(self, suffix, seconds=20):
        return wait_for(lambda: self._read().endswith(suffix), seconds, 0.01)

    def send(self, data):
        self.sock.sendall(data)


def stop_all():
    for name, p, work in programs:
        p.terminate()
    for name, p, work in programs:
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    programs.clear()


def show_logs():
    for name, p, work in programs:
        with open(os.path.join(work, "output.log"), errors="replace") as f:
            print("--- %s printed:\n%s" % (name, f.read()), flush=True)


WINE = ["wine"]
windows_port, linux_port = free_ports(2)

# 1. QuilletServer.exe relays between the Linux client (127.0.0.1) and
# QuilletClient.exe (127.0.2.1); a raw peer (127.0.1.50) watches the rosters.
server = open_window("Quillet Server", WINE + [SERVER_EXE], "QuilletServer.exe", "127.0.0.1", windows_port)
if server:
    # server.txt gives both values, so Start takes the click.
    check(server.click(START_OR_CONNECT), "Start clicked")
    peer = Peer("127.0.1.50", windows_port)
    check(peer.wait_end(b"list 127.0.1.50"), "QuilletServer.exe sends the first roster")
    linux = open_window("Quillet Client", [LINUX_CLIENT], "QuilletClient", "127.0.0.1", windows_port)
    if linux and check(linux.click(START_OR_CONNECT), "Connect clicked in QuilletClient"):
        check(peer.wait_end(b"list 127.0.0.1 127.0.1.50"), "roster after the Linux client's arrival")
    win = open_window("Quillet Client", WINE + [CLIENT_EXE], "QuilletClient.exe", "127.0.2.1", windows_port)
    if linux and win and check(win.click(START_OR_CONNECT), "Connect clicked in QuilletClient.exe"):
        check(peer.wait_end(b"list 127.0.2.1 127.0.0.1 127.0.1.50"), "roster after the Windows client's arrival")
        # Newest first: 127.0.2.1 is the Linux client's first row, 127.0.0.1
        # the Windows client's second.
        check(linux.send_to(0, "127.0.2.1", "from linux"), "the Linux client sends to the Windows client")
        check(win.wait_text(MESSAGES, "  From 127.0.0.1:\nfrom linux"), "QuilletClient.exe shows the message")
        check(win.send_to(1, "127.0.0.1", "from windows"), "the Windows client sends to the Linux client")
        check(linux.wait_text(MESSAGES, "  To 127.0.2.1:\nfrom linux\n  From 127.0.2.1:\nfrom windows"),
              "QuilletClient shows the answer")
        # Disconnect: QuilletClient.exe says bye and leaves the roster.
        check(win.disconnect(), "Disconnect pressed in QuilletClient.exe")
        check(peer.wait_end(b"list 127.0.0.1 127.0.1.50"), "roster after the Windows client's bye")
    peer.sock.close()
if failures:
    show_logs()
stop_all()

# 2. The Linux server serves QuilletClient.exe; the raw peer (127.0.1.51)
# talks with it.
server = open_window("Quillet Server", [LINUX_SERVER], "QuilletServer", "127.0.0.1", linux_port)
if server:
    check(server.click(START_OR_CONNECT), "Start clicked in QuilletServer")
    peer = Peer("127.0.1.51", linux_port)
    check(peer.wait_end(b"list 127.0.1.51"), "QuilletServer sends the first roster")
    win = open_window("Quillet Client", WINE + [CLIENT_EXE], "QuilletClient.exe", "127.0.2.1", linux_port)
    if win and check(win.click(START_OR_CONNECT), "Connect clicked in QuilletClient.exe"):
        check(peer.wait_end(b"list 127.0.2.1 127.0.1.51"), "roster after the Windows client's arrival")
        peer.send(b"msg 127.0.2.1 from the peer")
        check(win.wait_text(MESSAGES, "  From 127.0.1.51:\nfrom the peer"), "QuilletClient.exe shows the message")
        check(win.send_to(1, "127.0.1.51", "to the peer"), "the Windows client sends to the peer")
        check(peer.wait_end(b"msg 127.0.2.1 to the peer"), "the message reaches the peer from 127.0.2.1")
        check(win.disconnect(), "Disconnect pressed in QuilletClient.exe")
        check(peer.wait_end(b"list 127.0.1.51"), "roster after the Windows client's bye")
    peer.sock.close()
if failures:
    show_logs()
stop_all()

print("%d failed" % len(failures) if failures else "all passed", flush=True)
sys.exit(1 if failures else 0)
