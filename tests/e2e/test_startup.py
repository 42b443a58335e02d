"""Start-up, routes, the single instance, the exit rule and the command gates, end to end."""
import json
import os
import socket
import subprocess
import sys
import unittest

from harness import APP, AppTestCase, Session, port_in_use, wait_for


class StartUp(AppTestCase):
    def test_main_opens_at_library_through_the_local_server(self):
        self.s.start()
        r = self.s.wait_report("loaded")
        self.assertEqual(r["path"], "/library")
        self.assertTrue(r["detail"]["desktop"])
        win = self.s.windows("^Orvo$")[0]
        # The page is drawn: its header bar (below the menu bar), over the dark background of
        # window and page.
        wait_for(lambda: self.s.pixel(win, 600, 45) == "#1b1230", what="the page to be drawn")
        self.assertEqual(self.s.pixel(win, 700, 600), "#120b1e")

    def test_route_switch_opens_that_route(self):
        self.s.start("--route=/room/abc")
        self.assertEqual(self.s.wait_report("loaded")["path"], "/room/abc")

    def test_background_start_opens_no_window(self):
        app = self.s.start("--background")
        # The instance owns its bus name before it serves, and a later start is handed over
        # only once set-up has run (a window set-up opened would exist by then): the window
        # it opens is the first and only one.
        wait_for(lambda: port_in_use(3018), 30, what="the first instance to serve")
        second = self.s.run("--route=/room/after")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/after")
        self.assertIsNone(app.poll(), "the application should keep running")
        self.assertEqual([r["path"] for r in self.s.reports("loaded")], ["/room/after"])
        self.assertEqual(len(self.s.windows("^Orvo$")), 1)

    def test_second_start_hands_its_route_to_the_first_and_exits_zero(self):
        first = self.s.start()
        self.s.wait_report("loaded", lambda r: r["path"] == "/library")
        second = self.s.run("--route=/room/xyz")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/xyz")
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.s.windows("^Orvo$")), 1)

    def test_a_second_start_without_a_display_hands_over(self):
        first = self.s.start()
        self.s.wait_report("loaded", lambda r: r["path"] == "/library")
        env = {k: v for k, v in self.s.env.items() if k not in ("DISPLAY", "XAUTHORITY")}
        second = subprocess.run([APP, "--route=/room/headless"], env=env, capture_output=True,
                                text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/headless")
        self.assertIsNone(first.poll())

    def test_taken_port_fails_start_up_with_its_text_and_no_window(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 3018))
        blocker.listen()
        self.addCleanup(blocker.close)
        r = self.s.run()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Failed to setup app: Cannot start Orvo: port 3018 is in use (", r.stderr)
        self.assertEqual(self.s.windows("^Orvo$"), [])


class Gates(AppTestCase):
    def test_the_bridge_reaches_commands_from_the_local_origin(self):
        self.s.start("--route=/library?probe=bridge")
        d = self.s.wait_report("probe:bridge")["detail"]
        self.assertTrue(d["frozen"])
        self.assertIn("settings", d["members"])
        self.assertEqual(list(d["settings"].keys()),
                         ["defaultPlayer", "openAtLogin", "mediaKeysTrusted", "trayIcon"])
        # Nor can the page itself post to it: only the framework's private script can.
        self.assertFalse(d["webkitHandlers"])

    def test_a_frame_on_another_origin_reaches_no_command(self):
        self.s.start("--route=/library?probe=frame")
        d = self.s.wait_report("probe:inner")["detail"]
        self.assertEqual(d["bridge"], "undefined")
        self.assertFalse(d["top"])
        self.assertEqual(d["origin"], "null")
        # The application's message handler exists in the framework's own script world only:
        # a frame has nothing to post to.
        self.assertFalse(d["port"])
        self.assertEqual(d["answers"], [])


class WindowState(AppTestCase):
    def test_a_saved_size_is_restored_at_the_next_start(self):
        cfg = os.path.join(self.s.dir, "config", "app.orvo.desktop")
        os.makedirs(cfg, exist_ok=True)
        with open(os.path.join(cfg, ".window-state.json"), "w") as f:
            json.dump({"main": {"width": 1000, "height": 700, "x": 40, "y": 30,
                                "maximized": False, "fullscreen": False, "decorations": True}}, f)
        self.s.start()
        self.s.wait_report("loaded")
        win = wait_for(lambda: self.s.windows("^Orvo$"), what="the main window")[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", str(win)],
                                  capture_output=True, text=True).stdout
        self.assertIn("Geometry: 1000x700", geometry)


class BadInput(AppTestCase):
    def test_wrong_argument_kinds_get_the_invalid_argument_failure_and_nothing_breaks(self):
        app = self.s.start("--route=/library?probe=bad")
        d = self.s.wait_report("probe:bad")["detail"]
        self.assertIn("`patch`", d["updateSettings"]["error"])
        self.assertIn("`update_settings`", d["updateSettings"]["error"])
        self.assertIn("ok", d["updateSettingsShape"])
        self.assertIn("`deviceId`", d["connect"]["error"])
        self.assertIn("`message`", d["send"]["error"])
        self.assertIn("ok", d["settings"])
        self.assertIsNone(app.poll())


class ExitRule(unittest.TestCase):
    def run_and_close(self, settings):
        """The exit status after closing the only window, or None while it keeps running."""
        s = Session(settings)
        try:
            app = s.start()
            s.wait_report("loaded")
            win = wait_for(lambda: s.windows("^Orvo$"), what="the main window")[0]
            s.close_window(win)
            try:
                status = app.wait(8)
                if status != 0:
                    print(s.app_stderr(0), file=sys.stderr)
                return status
            except subprocess.TimeoutExpired:
                return None
            finally:
                state = os.path.join(s.dir, "config", "app.orvo.desktop", ".window-state.json")
                self.window_state = {}
                if os.path.exists(state):
                    with open(state) as f:
                        self.window_state = json.load(f)
        finally:
            s.close()

    def test_closing_the_last_window_ends_the_process_when_nothing_keeps_it(self):
        self.assertEqual(self.run_and_close({"trayIcon": False, "defaultPlayer": False}), 0)
        # The closed window's size and state were kept for the next start.
        self.assertEqual(self.window_state["main"]["width"], 1360)
        self.assertEqual(self.window_state["main"]["height"], 880)
        self.assertFalse(self.window_state["main"]["maximized"])
        self.assertTrue(self.window_state["main"]["decorations"])

    def test_tray_icon_or_default_player_keeps_it_running(self):
        for settings in ({"trayIcon": True, "defaultPlayer": False},
                         {"trayIcon": False, "defaultPlayer": True}):
            with self.subTest(settings=settings):
                self.assertIsNone(self.run_and_close(settings))


if __name__ == "__main__":
    unittest.main()
