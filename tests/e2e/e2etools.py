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


def wait_for(predicate, seconds=10, step=0.05):
    end = time.time() + seconds
    while time.time() < end:
        result = predicate()
        if result:
            return result
        time.sleep(step)
    return predicate()


# The application of this name on the accessibility bus, and a node under
# `node` by name (and role): what the screen-reader scripts look things up by.
def application(name):
    import pyatspi

    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def find(node, name, role=None):
    if node is None:
        return None
    if node.name == name and (role is None or node.getRoleName() == role):
        return node
    for i in range(node.childCount):
        found = find(node.getChildAtIndex(i), name, role)
        if found is not None:
            return found
    return None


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


def free_port():
    """A loopback port nobody listens on: connecting to it is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
