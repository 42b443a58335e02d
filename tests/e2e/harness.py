"""End-to-end harness: the real application under the X server of the test run, with a
private session bus, private HOME and XDG directories, and the fake service reached through
the local server's forwarding (HTTPS_PROXY + a test CA in SSL_CERT_FILE).

The stand-in front-end reports what its pages see as GET /api/client-report?kind=&path=&detail=
requests, so the fake service's request log is the record of what happened in the pages.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_SERVICE = os.path.join(ROOT, "tests", "fakes", "fake_service.py")
PYTHON = "/usr/bin/python3"
APP = os.environ.get("ORVO_APP", "")


def wait_for(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Session:
    """One isolated run: directories, bus and fake service. Apps are started with start()."""

    def __init__(self, settings=None, updates_dir=None):
        if not APP or not os.access(APP, os.X_OK):
            raise unittest.SkipTest("ORVO_APP does not name the application")
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("no X display")
        self.dir = tempfile.mkdtemp(prefix="orvo-e2e-")
        self.procs = []
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_"))}
        for name in ("home", "config", "data", "cache", "runtime"):
            os.makedirs(os.path.join(self.dir, name), mode=0o700)
        env.update(
            HOME=os.path.join(self.dir, "home"),
            XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
            XDG_DATA_HOME=os.path.join(self.dir, "data"),
            XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
            XDG_RUNTIME_DIR=os.path.join(self.dir, "runtime"),
            NO_AT_BRIDGE="1",
        )
        bus = os.path.join(self.dir, "bus")
        self.dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        wait_for(lambda: os.path.exists(bus), 10, what="the session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        self.log = os.path.join(self.dir, "service.log")
        self.fake = subprocess.Popen(
            [PYTHON, FAKE_SERVICE, "--dir", os.path.join(self.dir, "certs"), "--hostname",
             "service.orvo.test", "--log", self.log,
             *(["--updates", updates_dir] if updates_dir else [])],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.fake.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError(f"fake service did not start: {line!r}")
        port = int(line.split()[1])
        env.update(HTTPS_PROXY=f"http://127.0.0.1:{port}", https_proxy=f"http://127.0.0.1:{port}",
                   SSL_CERT_FILE=os.path.join(self.dir, "certs", "ca.pem"))
        env.pop("NO_PROXY", None)
        env.pop("no_proxy", None)
        self.env = env
        if settings is not None:
            cfg = os.path.join(self.dir, "config", "app.orvo.desktop")
            os.makedirs(cfg, exist_ok=True)
            with open(os.path.join(cfg, "desktop.json"), "w") as f:
                f.write(settings if isinstance(settings, str) else json.dumps(settings))

    def start(self, *args, program=None):
        """Starts the application (or `program`, a copy of it) with the session's environment."""
        # Standard error goes to a file: a pipe nobody reads could fill and stall the app.
        err = open(os.path.join(self.dir, f"app-{len(self.procs)}.stderr"), "w")
        proc = subprocess.Popen([program or APP, *args], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=err, text=True)
        err.close()
        self.procs.append(proc)
        return proc

    def app_stderr(self, index):
        with open(os.path.join(self.dir, f"app-{index}.stderr")) as f:
            return f.read()

    def run(self, *args, timeout=20):
        return subprocess.run([APP, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def path(self, *parts):
        """A path in the session's directories, e.g. path("config", "app.orvo.desktop")."""
        return os.path.join(self.dir, *parts)

    def window_state(self):
        """The saved window state, or None while there is no such file."""
        try:
            with open(self.path("config", "app.orvo.desktop", ".window-state.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def reports(self, kind=None):
        out = []
        try:
            with open(self.log) as f:
                lines = f.readlines()
        except FileNotFoundError:
            return out
        for line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            path = rec.get("target") or rec.get("path") or ""
            if not path.startswith("/api/client-report?"):
                continue
            q = urllib.parse.parse_qs(path.split("?", 1)[1])
            r = {"kind": q.get("kind", [""])[0], "path": q.get("path", [""])[0],
                 "detail": json.loads(q.get("detail", ["null"])[0])}
            if kind is None or r["kind"] == kind:
                out.append(r)
        return out

    def wait_report(self, kind, predicate=lambda r: True, timeout=30):
        return wait_for(lambda: next((r for r in self.reports(kind) if predicate(r)), None),
                        timeout, what=f"a {kind!r} report")

    def windows(self, name):
        # A window destroyed while xdotool walks the tree makes it stop with an X error and
        # print nothing, which reads as "no such window": ask again when it complains.
        for _ in range(5):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               capture_output=True, text=True)
            if r.returncode == 0 or not r.stderr.strip():
                break
            time.sleep(0.05)
        return [int(w) for w in r.stdout.split()]

    def close_window(self, window_id, name="^Orvo$"):
        """Asks the window to close the way a window manager does (WM_DELETE_WINDOW). Without
        a window manager GTK can leave such a request unheard for a while (seen here: up to
        fifteen seconds on a loaded machine), so it is sent again every half second until
        the window has gone."""
        notes = []

        def gone():
            if window_id not in self.windows(name):
                return True
            r = subprocess.run([PYTHON, os.path.join(HERE, "xclose.py"), str(window_id)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                notes.append(r.stderr.strip()[-300:])
            return False
        try:
            wait_for(gone, 60, interval=0.5, what="the window to close")
        except AssertionError:
            alive = [p.poll() is None for p in self.procs]
            raise AssertionError(f"window {window_id} did not close; processes alive: {alive}; "
                                 f"windows now: {self.windows(name)}; xclose: {notes}")

    def keys_held(self, *keysyms):
        """Whether another client (the application) holds a grab of every named key."""
        return subprocess.run([PYTHON, os.path.join(HERE, "xkeyheld.py"), *keysyms]).returncode == 0

    def wait_keys_held(self, *keysyms, timeout=30):
        """Waits until another client (the application) holds a grab of every named key."""
        wait_for(lambda: self.keys_held(*keysyms), timeout, interval=0.1, what=f"grabs of {keysyms}")

    def key(self, *keys):
        subprocess.run(["xdotool", "key", *keys], check=True)

    def click(self, window_id, x, y, button=1):
        """Clicks at (x, y) inside a window."""
        subprocess.run(["xdotool", "mousemove", "--window", str(window_id), str(x), str(y),
                        "click", str(button)], check=True)

    def pixel(self, window_id, x, y):
        """The colour of one pixel of a window, as "#rrggbb"."""
        return subprocess.run([PYTHON, os.path.join(HERE, "xshot.py"), "--pixel", str(x), str(y),
                               str(window_id)], check=True, capture_output=True,
                              text=True).stdout.strip()

    def screenshot(self, path, window_id=None):
        """Writes a PNG of a window, or of the whole screen."""
        args = [PYTHON, os.path.join(HERE, "xshot.py"), path]
        if window_id is not None:
            args.append(str(window_id))
        subprocess.run(args, check=True)

    def start_window_manager(self):
        """Starts a window manager (openbox) on the test's display: without one nothing
        maximizes, fullscreens, moves or focuses a window. It ends with the session."""
        if not shutil.which("openbox"):
            raise unittest.SkipTest("openbox is not installed")
        err = open(os.path.join(self.dir, "openbox.stderr"), "w")
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        self.procs.append(wm)
        wait_for(self._wm_running, 20, what="the window manager")
        return wm

    def _wm_running(self):
        # The root window keeps naming the check window of a window manager that has ended;
        # only a live one's check window exists and names itself.
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                           capture_output=True, text=True)
        if "window id #" not in r.stdout:
            return False
        check = r.stdout.split("#")[-1].strip()
        r = subprocess.run(["xprop", "-id", check, "_NET_SUPPORTING_WM_CHECK"],
                           capture_output=True, text=True)
        return r.returncode == 0 and check in r.stdout

    def geometry(self, window_id):
        """(x, y, width, height) of a window on the screen."""
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window_id)],
                           capture_output=True, text=True, check=True)
        v = dict(line.split("=", 1) for line in r.stdout.split())
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def screen_size(self):
        r = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                           check=True)
        w, h = r.stdout.split()
        return int(w), int(h)

    def active_window(self):
        r = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    def xprop(self, window_id, prop):
        """A window property's value as xprop prints it after "=", or None when unset."""
        r = subprocess.run(["xprop", "-id", str(window_id), prop], capture_output=True, text=True)
        return r.stdout.split("=", 1)[1].strip() if "=" in r.stdout else None

    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], check=True)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.fake.stdout.close()
        for p in (self.fake, self.dbus):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class AppTestCase(unittest.TestCase):
    settings = None

    def setUp(self):
        self.s = Session(self.settings)
        self.addCleanup(self.s.close)


def port_in_use(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) == 0
