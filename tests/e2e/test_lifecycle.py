"""How the running application ends and what it leaves on disk: signals, the window state,
the modes of its folders and files, and the autostart entry of a replaced executable."""
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import unittest

from harness import APP, AppTestCase, Session, wait_for

APP_ID = "app.orvo.desktop"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def main_size(state):
    main = (state or {}).get("main", {})
    return main.get("width"), main.get("height")


def as_nobody(*command):
    """Runs a command as the unprivileged user "nobody"; its exit status."""
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           *command], capture_output=True).returncode


class Signals(unittest.TestCase):
    def test_termination_signals_end_cleanly_with_the_state_saved_and_the_socket_gone(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                s = Session({"trayIcon": False, "defaultPlayer": False})
                try:
                    app = s.start()
                    s.wait_report("loaded")
                    win = wait_for(lambda: s.windows("^Orvo$"), what="the main window")[0]
                    sock = s.path("data", APP_ID, "cli", "orvo.sock")
                    wait_for(lambda: os.path.exists(sock), what="the launcher socket")
                    # The signal follows the resize at once: the geometry is saved at the exit,
                    # not only once it has settled.
                    xdotool("windowsize", "--sync", str(win), "1000", "700")
                    app.send_signal(number)
                    self.assertEqual(app.wait(30), 0, s.app_stderr(0))
                    self.assertEqual(main_size(s.window_state()), (1000, 700))
                    self.assertFalse(os.path.exists(sock), "the launcher socket was left behind")
                finally:
                    s.close()


class WindowState(AppTestCase):
    def test_a_settled_geometry_survives_a_kill(self):
        app = self.s.start()
        self.s.wait_report("loaded")
        win = wait_for(lambda: self.s.windows("^Orvo$"), what="the main window")[0]
        xdotool("windowsize", "--sync", str(win), "1100", "750")
        wait_for(lambda: main_size(self.s.window_state()) == (1100, 750), 15,
                 what="the settled size on disk")
        app.kill()
        app.wait()

        loaded = len(self.s.reports("loaded"))
        self.s.start()
        wait_for(lambda: len(self.s.reports("loaded")) > loaded, 30, what="the second load")
        win = wait_for(lambda: self.s.windows("^Orvo$"), what="the main window again")[0]
        self.assertIn("Geometry: 1100x750", xdotool("getwindowgeometry", str(win)))


class PrivateFiles(unittest.TestCase):
    """Another user of the machine reaches none of the application's folders and files,
    under a home whose usual folders are open to everyone."""

    def check_private(self, s):
        app = s.start()
        s.wait_report("loaded")
        cookies = s.path("data", APP_ID, "cookies.sqlite")

        def opened():
            # The web context has taken the file for its cookie database.
            try:
                with sqlite3.connect(f"file:{cookies}?mode=ro", uri=True) as db:
                    return db.execute("select count(*) from moz_cookies").fetchone() is not None
            except sqlite3.Error:
                return False
        wait_for(opened, what="the cookie database")
        for folder in ("data", "cache", "config"):
            if folder == "config":  # made for the window state once the window has settled
                wait_for(s.window_state, what="the window state file")
            own = s.path(folder, APP_ID)
            self.assertEqual(as_nobody("ls", s.path(folder)), 0, "the usual folder is open")
            self.assertNotEqual(as_nobody("ls", own), 0, own)
            self.assertEqual(stat.S_IMODE(os.stat(own).st_mode) & 0o077, 0, own)
        self.assertNotEqual(as_nobody("cat", cookies), 0)
        for name in os.listdir(s.path("data", APP_ID)):
            if name.startswith("cookies.sqlite"):
                path = s.path("data", APP_ID, name)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o077, 0, path)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(30), 0)

    def open_home(self, s):
        for folder in ("", "config", "data", "cache"):
            os.chmod(s.path(folder), 0o755)

    def test_a_fresh_profile_is_private(self):
        s = Session()
        self.addCleanup(s.close)
        self.open_home(s)
        self.check_private(s)

    def test_folders_and_a_cookie_database_left_open_by_an_earlier_run_are_narrowed(self):
        s = Session()
        self.addCleanup(s.close)
        self.open_home(s)
        for folder in ("config", "data", "cache"):
            os.makedirs(s.path(folder, APP_ID), exist_ok=True)
            os.chmod(s.path(folder, APP_ID), 0o755)
        cookies = s.path("data", APP_ID, "cookies.sqlite")
        sqlite3.connect(cookies).close()
        os.chmod(cookies, 0o644)
        self.check_private(s)


class ReplacedExecutable(AppTestCase):
    def test_start_at_login_names_the_executable_after_it_was_replaced(self):
        program = self.s.path("bin", "orvo-desktop")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(APP, program)
        app = self.s.start(program=program)
        self.s.wait_report("loaded")
        # A rebuild or an upgrade puts a new file under the same name while it runs.
        shutil.copy2(APP, program + ".new")
        os.replace(program + ".new", program)
        self.assertTrue(os.readlink(f"/proc/{app.pid}/exe").endswith(" (deleted)"))

        r = self.s.run("--route=/library?probe=login")
        self.assertEqual(r.returncode, 0, r.stderr)
        d = self.s.wait_report("probe:login")["detail"]
        self.assertIn("ok", d["update"], d)
        with open(self.s.path("config", "autostart", "Orvo.desktop")) as f:
            entry = f.read()
        self.assertIn(f'\nExec="{program}" "--background"\n', entry)

        # The next start from that file finds its own entry.
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(30), 0)
        self.s.start("--route=/library?probe=bridge", program=program)
        settings = self.s.wait_report("probe:bridge")["detail"]["settings"]
        self.assertTrue(settings["openAtLogin"], settings)


if __name__ == "__main__":
    unittest.main()
