# Shared by the end-to-end scripts that drive the real client on a private
# desktop (session.sh): checks, bounded waits, xdotool, a scripted server the
# client connects to, and the client itself.
import datetime
import os
import socket
import subprocess
import time

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def attempt(read):
    """read(), or None when it read an object that left the accessibility bus
    between being listed and being read (the bus answers such a read with an
    error, "No such object path"): the caller reads again."""
    from gi.repository import GLib

    try:
        return read()
    except GLib.Error:
        return None


def wait_for(predicate, seconds=10, step=0.05, between=None):
    """The predicate's first true result within seconds, else its last. A
    read of a vanished accessible counts as not yet, and is read again."""
    end = time.time() + seconds
    while time.time() < end:
        result = attempt(predicate)
        if result:
            return result
        if between is not None:
            between()
        time.sleep(step)
    return attempt(predicate)


def steady(walk, seconds=10):
    """walk() as a whole, walked again whenever it met an accessible that left
    the bus meanwhile (a roster row, a closing box), for up to seconds: what
    it finds, or None when no walk got through."""
    from gi.repository import GLib

    end = time.time() + seconds
    while True:
        try:
            return walk()
        except GLib.Error:
            if time.time() >= end:
                return None
            time.sleep(0.05)


# The application of this name on the accessibility bus, and a node under
# `node` by name (and role): what the screen-reader scripts look things up by.
def application(name):
    import pyatspi

    def walk():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None

    return steady(walk)


def _find(node, name, role):
    if node is None:
        return None
    if node.name == name and (role is None or node.getRoleName() == role):
        return node
    for i in range(node.childCount):
        found = _find(node.getChildAtIndex(i), name, role)
        if found is not None:
            return found
    return None


def find(node, name, role=None):
    return steady(lambda: _find(node, name, role))


def xdotool(*args, seconds=20):
    try:
        done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def active_window():
    return xdotool("getactivewindow")


def activate(window):
    """Activates a window and returns once it holds the keyboard focus: the
    X server then hands the program the focus before any key sent after."""
    for _ in range(3):
        xdotool("windowactivate", "--sync", window, seconds=5)
        if wait_for(lambda: active_window() == window and xdotool("getwindowfocus") == window, 4):
            return True
    return False


class ScriptedServer:
    """The server end the client connects to, on loopback: it accepts one
    connection and sends what the test says, remembering when."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.peer = None

    def accept(self, seconds=10):
        self.listener.settimeout(seconds)
        try:
            self.peer, _ = self.listener.accept()
        except OSError:
            self.peer = None
        return self.peer is not None

    def send(self, data):
        """Sends bytes and returns the wall-clock time just before."""
        sent_at = datetime.datetime.now()
        self.peer.sendall(data)
        return sent_at

    def close(self):
        if self.peer is not None:
            self.peer.close()
        self.listener.close()


def free_ports(count):
    """Distinct ports that no socket holds, for a real program that must be
    given one, or for a Connect that nobody answers. They come from the one
    picker the C++ tests use (tests/support/freeport.h), whose path CTest
    gives in QUILLET_FREEPORT. They stay reserved while this script runs, so
    no test beside it picks them meanwhile."""
    done = subprocess.run([os.environ["QUILLET_FREEPORT"], "-w", str(os.getpid()), str(count)],
                          capture_output=True, text=True, timeout=10, check=True)
    return [int(port) for port in done.stdout.split()]


def start_client(program, work, port):
    """The client in work, with server.txt naming 127.0.0.1 and port, on the
    session's display; its output goes to work/client.log."""
    with open(os.path.join(work, "server.txt"), "w") as f:
        f.write("ip=127.0.0.1\r\nport=%d\r\n" % port)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    log = open(os.path.join(work, "client.log"), "w")
    return subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)


def stop_client(client):
    """Ends the client started by start_client, killing it if it lingers."""
    client.terminate()
    try:
        client.wait(10)
    except subprocess.TimeoutExpired:
        client.kill()


def client_window(seconds=20):
    return wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Quillet Client$"), seconds, 0.1)


def window_named(name):
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % name)
