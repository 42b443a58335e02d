"""The floating player and the window controls, end to end under a window manager.

Every probe page carries hostile frames beside it: a sandboxed frame (an opaque origin) that
tries the same commands without the window's secret, and two allowed embeds on other origins.
"""
import os
import subprocess
import unittest

from harness import HERE, PYTHON, AppTestCase, wait_for
from status_area import StatusArea

MAIN = "^Orvo$"
FLOATING = "^Orvo Player$"
# The toolkit writes the default variant as an empty value; no value at all means the same.
NO_VARIANT = (None, "")
INVALID = "invalid args `{key}` for command `{command}`: "


class ControlsTestCase(AppTestCase):
    def setUp(self):
        super().setUp()
        self.s.start_window_manager()

    app = None

    def probe(self, name, query="", path="/library"):
        """Starts the application at a probe page, or hands the route to the running one,
        and gives back the probe's result."""
        route = f"--route={path}?probe={name}{query}"
        kind = f"probe:{name}"
        before = len(self.s.reports(kind))
        if self.app is not None and self.app.poll() is None:
            r = self.s.run(route)
            self.assertEqual(r.returncode, 0, r.stderr)
        else:
            self.app = self.s.start(route)
        self.next_report(kind, before)
        detail = self.s.reports(kind)[before]["detail"]
        self.assert_hostile_frames_got_nothing(detail)
        return detail["result"]

    def next_report(self, kind, before):
        wait_for(lambda: len(self.s.reports(kind)) > before, 60, what=f"a new {kind!r} report")
        return self.s.reports(kind)[before]

    def assert_hostile_frames_got_nothing(self, detail):
        frames = detail["hostile"]
        self.assertEqual(len(frames), 1)
        for frame in frames:
            self.assertNotIn("silent", frame, "a hostile frame never ran")
            self.assertEqual(frame["bridge"], "undefined")
            self.assertEqual(frame["origin"], "null")
            for answer in frame["answers"]:
                self.assertNotIn('"ok":true', answer.get("resolved", ""), answer)
        self.assertEqual([r for r in self.s.reports("loaded") if "hostile" in r["path"]], [])

    def window(self, name):
        return wait_for(lambda: (lambda w: w[0] if len(w) == 1 else None)(self.s.windows(name)),
                        30, what=f"one window {name}")

    def gone(self, name):
        wait_for(lambda: self.s.windows(name) == [], 30, what=f"no window {name}")

    def commands(self):
        return [r["detail"] for r in self.s.reports("command")]

    def open_floating(self):
        self.assertEqual(self.probe("floating-open"), {"open": {"ok": None}})
        self.s.wait_report("loaded", lambda r: r["path"] == "/two%20words")
        return self.window(MAIN), self.window(FLOATING)

    def click_back(self, floating):
        _, _, _, height = self.s.geometry(floating)
        self.s.click(floating, 40, height - 20)


class Floating(ControlsTestCase):
    def test_open_twice_moves_the_one_floating_player_without_taking_focus(self):
        main, floating = self.open_floating()
        self.assertNotEqual(self.s.active_window(), floating)
        self.assertEqual(self.probe("floating-open", "&room=other%20room"), {"open": {"ok": None}})
        self.s.wait_report("loaded", lambda r: r["path"] == "/other%20room")
        self.assertEqual(self.s.windows(FLOATING), [floating])
        wait_for(lambda: self.s.active_window() == main, what="main to keep the focus")
        self.assertEqual(self.s.windows(MAIN), [main])

    def test_return_from_floating_brings_main_forward_with_the_room(self):
        main, floating = self.open_floating()
        self.s.xdotool("windowactivate", "--sync", floating)
        self.click_back(floating)
        self.s.wait_report("command", lambda r: r["detail"] == "room:two%20words")
        self.gone(FLOATING)
        wait_for(lambda: self.s.active_window() == main, what="main to be focused")
        # Closing the floating player tells "main" so, after the room.
        wait_for(lambda: self.commands() == ["room:two%20words", "floating-closed"],
                 what="floating-closed after the room")

    def test_return_from_floating_without_main_opens_main_at_the_room(self):
        main, floating = self.open_floating()
        self.s.close_window(main, MAIN)
        self.assertIsNone(self.app.poll())
        self.click_back(floating)
        self.gone(FLOATING)
        self.window(MAIN)
        loads = [r["path"] for r in self.s.reports("loaded")]
        wait_for(lambda: [r["path"] for r in self.s.reports("loaded")].count("/two%20words") == 2,
                 what="main to load the room")
        self.assertNotIn("/library", loads[loads.index("/two%20words"):])
        self.assertEqual([c for c in self.commands() if c.startswith("room:")], [])

    def test_return_from_main_sends_its_own_path_and_closes_floating(self):
        self.assertEqual(self.probe("floating-return"), {"return": {"ok": None}})
        self.s.wait_report("command", lambda r: r["detail"] == "room:library")
        self.open_floating()
        self.assertEqual(self.probe("floating-return"), {"return": {"ok": None}})
        self.gone(FLOATING)
        wait_for(lambda: self.commands().count("room:library") == 2, what="the second room:")
        self.window(MAIN)

    def test_close_with_no_floating_player_and_bad_arguments(self):
        self.assertEqual(self.probe("floating-close"), {"close": {"ok": None}})
        self.open_floating()
        self.assertEqual(self.probe("floating-close"), {"close": {"ok": None}})
        self.gone(FLOATING)
        r = self.probe("floating-bad")
        action = INVALID.format(key="action", command="floating")
        room = INVALID.format(key="roomId", command="floating")
        self.assertEqual(r, {
            "actionNumber": {"error": action + "expected a string, got an integer"},
            "actionNull": {"error": action + "expected a string, got null"},
            "actionObject": {"error": action + "expected a string, got an object"},
            "roomNumber": {"error": room + "expected a string, got an integer"},
            "roomObject": {"error": room + "expected a string, got an object"},
            "roomList": {"error": room + "expected a string, got an array"},
            "unknown": {"error": "Unknown floating action"},
            "noRoom": {"error": "Room required"},
            "emptyRoom": {"error": "Room required"},
            "dotDot": {"error": "Invalid path"},
        })
        self.assertEqual(self.s.windows(FLOATING), [])
        self.assertIsNone(self.app.poll())


class FloatingWindowManager(ControlsTestCase):
    def wm(self, *args):
        return subprocess.run([PYTHON, os.path.join(HERE, "xwm.py"), *map(str, args)], check=True,
                              capture_output=True, text=True).stdout.split()

    def wm_state(self, window):
        return (self.s.xprop(window, "_NET_WM_STATE") or "",
                subprocess.run(["xprop", "-id", str(window), "WM_STATE"], capture_output=True,
                               text=True).stdout)

    def test_cinema_goes_fullscreen_while_maximize_and_iconify_are_refused(self):
        _, floating = self.open_floating()
        self.assertEqual(self.s.xprop(floating, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_NORMAL")
        # Functions listed one by one: move and resize, no maximize, minimize or "all".
        self.assertEqual(self.s.xprop(floating, "_MOTIF_WM_HINTS").split(", ")[:2], ["0x3", "0x26"])
        geometry = self.s.geometry(floating)
        # Asked as a pager would. The window manager handles requests in order, so once it
        # has answered a later one it has taken these two.
        self.wm("iconify", floating)
        self.wm("maximize", floating)
        self.wm("barrier", floating)

        seen = []

        def refused():
            state, wm_state = self.wm_state(floating)
            seen[:] = [state, wm_state.split("\n")[1:2], self.s.geometry(floating)]
            return ("window state: Normal" in wm_state and "MAXIMIZED" not in state
                    and "HIDDEN" not in state
                    and seen[2][2:] == geometry[2:])
        try:
            wait_for(refused, what="a normal window at its own size")
        except AssertionError:
            raise AssertionError(f"the window is not back to normal: {seen}, was {geometry}")

        _, _, width, height = geometry
        self.s.click(floating, width - 40, height - 20)
        self.assertEqual(self.s.wait_report("floating:cinema")["detail"],
                         {"on": True, "result": {"ok": None}})
        screen = self.s.screen_size()
        wait_for(lambda: self.s.geometry(floating)[2:] == screen, what="fullscreen")
        self.assertIn("_NET_WM_STATE_FULLSCREEN", self.wm_state(floating)[0])
        # And out again, to the player's own size.
        self.s.click(floating, screen[0] - 40, screen[1] - 20)
        self.s.wait_report("floating:cinema", lambda r: r["detail"]["on"] is False)
        wait_for(lambda: self.s.geometry(floating)[2:] == (width, height), what="the old size")

    def test_every_window_gives_its_icon_at_several_sizes(self):
        main, floating = self.open_floating()
        sizes = [f"{n}x{n}" for n in (16, 24, 32, 48, 64, 128, 256)]
        for window in (main, floating):
            self.assertEqual(self.wm("icon-sizes", window), sizes)


class Theme(ControlsTestCase):
    def test_main_follows_the_page_theme(self):
        self.probe("theme")
        main = self.window(MAIN)
        light, dark = "#f6ebff", "#120b1e"
        # The page starts without the dark class: the light theme.
        wait_for(lambda: self.s.pixel(main, 700, 600) == light, what="the light background")
        self.assertIn(self.s.xprop(main, "_GTK_THEME_VARIANT"), NO_VARIANT)
        for want_dark in (True, False):
            before = len(self.s.reports("theme"))
            self.s.click(main, 700, 600)
            self.assertIs(self.next_report("theme", before)["detail"], want_dark)
            wait_for(lambda: self.s.pixel(main, 700, 600) == (dark if want_dark else light),
                     what="the background to follow")
            wanted = ('"dark"',) if want_dark else NO_VARIANT
            wait_for(lambda: self.s.xprop(main, "_GTK_THEME_VARIANT") in wanted,
                     what="the decorations' variant")


class ThemeAndTray(ControlsTestCase):
    settings = {"trayIcon": True}

    def test_the_tray_page_follows_the_theme_of_main(self):
        area = StatusArea(self.s)
        area.start()
        # A room plays, so the tray's "Now Playing" opens the popover.
        self.probe("theme-cycle", path="/room/abc")
        area.activate_menu("Now Playing")
        popover = wait_for(lambda: [w for w in self.s.windows(MAIN)
                                    if self.s.geometry(w)[2] == 340], 30, what="the popover")[0]
        # The page of "main" switches its theme every second; the tray page follows it, its
        # surface light under "theme-light" and dark under "dark".
        for colour in ("#ffffff", "#1b1230", "#ffffff"):
            wait_for(lambda: self.s.pixel(popover, 300, 8) == colour, 20,
                     what=f"the popover page at {colour}")


class Actions(ControlsTestCase):
    def test_cinema_enters_once_and_leaves(self):
        self.assertEqual(self.probe("cinema"), {"entered": {"ok": None}})
        main = self.window(MAIN)
        screen = self.s.screen_size()
        normal = None
        wait_for(lambda: self.s.geometry(main)[2:] == screen, what="fullscreen")
        self.assertIn("_NET_WM_STATE_FULLSCREEN", self.s.xprop(main, "_NET_WM_STATE"))
        # Leaving works only because entering replied true.
        self.s.click(main, 700, 600)
        self.s.wait_report("cinema", lambda r: "left" in r["detail"])
        normal = wait_for(lambda: (lambda g: g if g[2:] != screen else None)(self.s.geometry(main)),
                          what="the window to leave fullscreen")
        self.assertEqual(normal[2:], (1360, 880))
        self.s.click(main, 700, 600)
        self.s.wait_report("cinema", lambda r: "again" in r["detail"])
        wait_for(lambda: self.s.geometry(main)[2:] == screen, what="fullscreen again")
        # A new page finds the window fullscreen: enter-cinema replies false, so the page
        # has nothing to undo and the window stays fullscreen.
        self.assertEqual(self.probe("cinema-again"), {"enter": {"ok": None}, "leave": {"ok": None}})
        self.assertEqual(self.s.geometry(main)[2:], screen)
        self.assertIn("_NET_WM_STATE_FULLSCREEN", self.s.xprop(main, "_NET_WM_STATE"))

    def test_double_click_maximizes_and_a_second_restores_the_size(self):
        self.probe("drag-everywhere")
        main = self.window(MAIN)
        before = self.s.geometry(main)
        def is_maximized():
            return "_NET_WM_STATE_MAXIMIZED_VERT" in (self.s.xprop(main, "_NET_WM_STATE") or "")

        for maximized in (True, False):
            # The first press of a double click asks for a move too. When the window manager
            # starts it before the button is up, it takes the press's release and the page
            # sees no double click; a person then clicks again, and so does this test.
            def toggled():
                self.s.xdotool("mousemove", "--window", main, 700, 500, "click", "--repeat", 2,
                               "--delay", 80, 1)
                try:
                    return wait_for(lambda: is_maximized() == maximized, 4)
                except AssertionError:
                    return False
            wait_for(toggled, 40, interval=0.5, what="the maximized state to toggle")
            if maximized:
                wait_for(lambda: self.s.geometry(main)[2] > before[2], what="a larger window")
        wait_for(lambda: self.s.geometry(main)[2:] == before[2:], what="the old size")

    def test_a_press_on_a_drag_region_moves_the_window_with_the_pointer(self):
        _, floating = self.open_floating()
        x0, y0, _, _ = self.s.geometry(floating)
        self.s.xdotool("mousemove", "--window", floating, 400, 15)
        self.s.xdotool("mousedown", 1)
        moved = []

        def follows():
            self.s.xdotool("mousemove_relative", "--", -10, -10)
            moved.append(10)
            return self.s.geometry(floating)[:2] != (x0, y0)
        try:
            wait_for(follows, 20, interval=0.2, what="the window to follow the pointer")
            self.s.xdotool("mousemove_relative", "--", -300, -200)
        finally:
            self.s.xdotool("mouseup", 1)
        x1, y1, _, _ = self.s.geometry(floating)
        total = sum(moved)
        self.assertTrue(x0 - total - 300 <= x1 <= x0 - 300, (x0, x1, total))
        self.assertTrue(y0 - total - 200 <= y1 <= y0 - 200, (y0, y1, total))


if __name__ == "__main__":
    unittest.main()
