"""The tray against a real status area: the icon drawn in the panel, clicks on it, its menu
over the bus, the trayIcon setting, quitting, and a status area that starts after the app."""
import contextlib
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from gi.repository import GLib

from harness import AppTestCase, wait_for
from status_area import StatusArea

SCREEN_WIDTH = 1920


def geometry(window_id):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window_id)],
                         capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")} if values else None


def click_screen(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def work_area():
    """The desktop's work area (x, y, width, height) as the window manager sets it."""
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True,
                         text=True).stdout
    if "=" not in out:
        return None
    return tuple(int(v) for v in out.split("=", 1)[1].split(",")[:4])


# Where a failing test leaves its screenshots.
RUN_DIR = os.environ.get("ORVO_E2E_RUN_DIR") or os.path.join(tempfile.gettempdir(),
                                                             "orvo-e2e-run")


class TrayCase(AppTestCase):
    settings = {"trayIcon": True}

    def setUp(self):
        super().setUp()
        self.area = StatusArea(self.s)
        # A pointer left over the icon by an earlier test makes the panel show its tooltip
        # there, which would take the focus from a popover opened from the menu.
        subprocess.run(["xdotool", "mousemove", "5", "1000"], check=True)

    scale = 1

    def popovers(self):
        return [w for w in self.s.windows("^Orvo$")
                if (geometry(w) or {}).get("WIDTH") == 340 * self.scale]

    @contextlib.contextmanager
    def screen_kept_on_failure(self, name):
        """A failure inside leaves a screenshot of the whole screen and the application's
        standard error in the run directory."""
        try:
            yield
        except AssertionError as e:
            os.makedirs(RUN_DIR, exist_ok=True)
            path = os.path.join(RUN_DIR, f"{self.id()}.{name}")
            self.s.screenshot(path + ".png")
            for log in glob.glob(os.path.join(self.s.dir, "*.stderr")) + \
                    glob.glob(os.path.join(self.s.dir, "*.log")):
                shutil.copy(log, f"{path}.{os.path.basename(log)}")
            raise AssertionError(f"{e}; the screen is in {path}.png") from None

    def wait_popover(self, timeout, what):
        """Until a popover is on the screen. A time-out says what the display held instead,
        so a failure tells a popover never built from one built the wrong size or hidden
        again (by a lost focus, say) before it was seen."""
        try:
            return wait_for(self.popovers, timeout, what=what)
        except AssertionError as e:
            shown = set(self.s.windows("^Orvo$"))
            out = subprocess.run(["xdotool", "search", "--name", "^Orvo$"],
                                 capture_output=True, text=True).stdout.split()
            found = [(int(w), int(w) in shown, geometry(w)) for w in out]
            errors = ""
            for path in sorted(glob.glob(os.path.join(self.s.dir, "app-*.stderr"))):
                with open(path) as f:
                    errors += f.read()[-2000:]
            raise AssertionError(f"{e}; windows named Orvo (id, shown, geometry): {found}; "
                                 f"the app's errors: {errors!r}") from None

    def players(self):
        return [w for w in self.s.windows("^Orvo$")
                if (geometry(w) or {}).get("WIDTH") != 340 * self.scale]

    def wait_icon(self, before):
        return wait_for(lambda: self.area.icon_box(before), 30, interval=0.3,
                        what="the icon to be drawn in the panel")

    def wait_titled(self):
        """Until the page's report of its track has reached the tray (its tooltip)."""
        wait_for(lambda: self.area.item_property("ToolTip")[2] == "Stand-in track \u00b7 Orvo",
                 30, what="the titled tooltip")

    def patch(self, patch):
        route = "/library?probe=patch&patch=" + urllib.parse.quote(json.dumps(patch))
        r = self.s.run("--route=" + route)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.s.wait_report("probe:patch", lambda r: r["path"].endswith(
            urllib.parse.quote(json.dumps(patch))))["detail"]


class IconInThePanel(TrayCase):
    def test_click_opens_the_popover_beside_the_icon_and_a_second_click_hides_it(self):
        self.area.start()
        before = self.area.drawn_rows()
        self.s.start("--route=/room/abc")
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/abc")
        x0, y0, x1, y1 = self.wait_icon(before)
        self.assertEqual(self.area.item_property("Id"), "orvo")
        self.wait_titled()
        cx, cy = (x0 + x1) // 2, (y0 + y1) // 2

        click_screen(cx, cy)
        popover = self.wait_popover(30, "the popover")[0]
        g = geometry(popover)
        # The host reports the click's point: centred on it, kept 8 px inside the screen,
        # its top 6 px under the point (with no window manager the work area is the whole
        # screen, and nothing keeps the panel's strip out of it).
        self.assertEqual(g["X"], max(min(cx - 170, SCREEN_WIDTH - 348), 8))
        self.assertEqual(g["Y"], cy + 6)
        # The page is drawn with the feed's track.
        wait_for(lambda: self.s.pixel(popover, 300, 8) == "#1b1230", what="the popover page")

        time.sleep(0.5)
        click_screen(cx, cy)
        wait_for(lambda: not self.popovers(), 10, what="the popover to hide")
        time.sleep(0.5)
        click_screen(cx, cy)
        # Reopened within 3 s: the same window, not a new one.
        self.assertEqual(wait_for(self.popovers, 10, what="the popover again"), [popover])

    def test_click_with_nothing_playing_shows_main(self):
        self.area.start()
        before = self.area.drawn_rows()
        app = self.s.start("--background")
        x0, y0, x1, y1 = self.wait_icon(before)
        self.assertEqual(self.area.item_property("ToolTip")[2], "Orvo")
        click_screen((x0 + x1) // 2, (y0 + y1) // 2)
        self.assertEqual(self.s.wait_report("loaded")["path"], "/library")
        self.assertEqual(self.popovers(), [])
        self.assertIsNone(app.poll())


class PopoverByThePanel(TrayCase):
    """The popover against the panel at the top and at the bottom of the screen, at scale 1
    and 2, with a window manager to keep the panel's strip out of the work area. Positions
    are read off the screen in physical pixels."""

    SURFACE = "#1b1230"  # the tray page's background

    def start_window_manager(self):
        """The window manager. Now and then (a few starts in a hundred, on a loaded machine)
        openbox ends at once without a word, before it has taken the display: it is
        started again then, at most twice."""
        for attempt in range(3):
            try:
                return self.s.start_window_manager()
            except AssertionError as e:
                status = self.s.procs[-1].poll()
                if status is None or attempt == 2:
                    raise AssertionError(f"{e} (openbox's exit status: {status})") from None

    def open_beside(self, edge, scale):
        self.scale = scale
        self.area = StatusArea(self.s, edge, scale)
        with self.screen_kept_on_failure(f"{edge}-{scale}"):
            self.start_window_manager()
            self.area.start()
            before = self.area.drawn_rows()
            self.s.start("--route=/room/abc")
            self.s.wait_report("loaded", lambda r: r["path"] == "/room/abc")
            x0, y0, x1, y1 = self.wait_icon(before)
            self.wait_titled()
            screen_height = self.s.screen_size()[1]

            def reserved():
                wa = work_area()
                return wa if wa and wa[3] < screen_height else None
            wa = wait_for(reserved, 20, what="the panel's strip out of the work area")
            cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
            click_screen(cx, cy)
            popover = self.wait_popover(30, "the popover")[0]
            want = self.expected_place(edge, cx, wa)
            last = {}

            def placed():
                g = geometry(popover)
                if not g:
                    return False
                # The page's surface runs to the window's last rows: the window is as tall
                # as the page, no taller. A window that shrinks between the two reads has
                # no such row any more: read again.
                try:
                    bottom = self.s.pixel(popover, g["WIDTH"] // 2, g["HEIGHT"] - 4 * scale)
                except subprocess.CalledProcessError:
                    return False
                last.update(g, bottom=bottom)
                top = g["Y"] if edge == "top" else g["Y"] + g["HEIGHT"]
                return (abs(g["X"] - want["x"]) <= scale and top == want["edge"]
                        and bottom == self.SURFACE)
            try:
                wait_for(placed, 20, what="the popover at its place")
            except AssertionError as e:
                raise AssertionError(f"{e}: want x {want['x']} (within {scale}) and the "
                                     f"{'top' if edge == 'top' else 'bottom'} edge at "
                                     f"{want['edge']} with the surface at the bottom, have "
                                     f"{last} (work area {wa})") from None
            # Nothing of the panel is covered.
            g = geometry(popover)
            self.assertGreaterEqual(g["Y"], wa[1])
            self.assertLessEqual(g["Y"] + g["HEIGHT"], wa[1] + wa[3])

            # The icon is still there to be clicked: a second click closes the popover.
            time.sleep(0.5)
            click_screen(cx, cy)
            wait_for(lambda: not self.popovers(), 10, what="the second click to close it")

    def expected_place(self, edge, cx, wa):
        """The popover's left edge, centred on the click and kept 8 logical pixels inside the
        screen, and its edge 6 logical pixels inside the work area."""
        s = self.scale
        width = self.s.screen_size()[0] // s
        x = max(min(cx // s - 170, width - 348), 8) * s
        return {"x": x, "edge": wa[1] + 6 * s if edge == "top" else wa[1] + wa[3] - 6 * s}

    def test_top_panel_at_scale_1(self):
        self.open_beside("top", 1)

    def test_bottom_panel_at_scale_1(self):
        self.open_beside("bottom", 1)

    def test_top_panel_at_scale_2(self):
        self.open_beside("top", 2)

    def test_bottom_panel_at_scale_2(self):
        self.open_beside("bottom", 2)


class NoSessionBus(TrayCase):
    def test_the_icon_without_a_bus_says_nothing(self):
        # A bus address where no bus is: the icon is built with nothing to show it on.
        bus = self.s.env["DBUS_SESSION_BUS_ADDRESS"]
        self.s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + self.s.path("runtime", "no-bus")
        try:
            app = self.s.start("--route=/room/abc")
        finally:
            self.s.env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/abc")
        self.assertIsNone(app.poll())
        # Everything the run wrote to standard error, read once it has ended: nothing.
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(20), 0)
        self.assertEqual(self.s.app_stderr(0), "")


class TrayMenu(TrayCase):
    def test_entries_in_order_and_what_each_does(self):
        self.area.start()
        app = self.s.start("--route=/room/abc")
        self.s.wait_report("loaded")
        self.wait_titled()
        self.assertEqual([(l, t) for _, l, t in self.area.menu()],
                         [("Now Playing", "standard"), ("Open Orvo", "standard"),
                          (None, "separator"), ("Quit Orvo", "standard")])
        self.area.activate_menu("Now Playing")
        popover = self.wait_popover(30, "the popover from the menu")[0]
        # Before any click it stands 8 px from the right and 6 px under the work area's top.
        g = geometry(popover)
        self.assertEqual(g["X"], SCREEN_WIDTH - 8 - 340)

        self.area.activate_menu("Open Orvo")
        wait_for(lambda: not self.popovers(), 10, what="the popover to hide")
        self.assertEqual(len(self.players()), 1)

        # Closing every window keeps the app running while the icon is on; quitting ends it.
        self.s.close_window(self.players()[0])
        # The icon answers on the main loop, after the window's end has been dealt with.
        self.assertEqual(self.area.item_property("Id"), "orvo")
        self.assertIsNone(app.poll())
        try:
            self.area.activate_menu("Quit Orvo")
        except GLib.Error:
            pass  # the process may end before the menu's reply leaves it
        self.assertEqual(app.wait(20), 0)

    def test_tray_icon_setting_removes_and_restores_the_icon(self):
        self.area.start()
        before = self.area.drawn_rows()
        self.s.start()
        self.s.wait_report("loaded")
        self.wait_icon(before)
        first = self.area.item_name()

        self.assertEqual(self.patch({"trayIcon": False})["ok"]["trayIcon"], False)
        wait_for(lambda: self.area.items() == [], 20, what="the icon to leave the status area")
        wait_for(lambda: self.area.icon_box(before) is None, 20, what="the icon to vanish")

        self.assertEqual(self.patch({"trayIcon": True})["ok"]["trayIcon"], True)
        self.wait_icon(before)
        self.assertNotEqual(self.area.item_name(), first)
        self.assertEqual(self.patch({"trayIcon": True})["ok"]["trayIcon"], True)
        # A second icon would have been registered before the icon answers this.
        self.assertEqual(self.area.item_property("Id"), "orvo")
        self.assertEqual(len(self.area.items()), 1)


class LateStatusArea(TrayCase):
    def test_icon_registers_when_a_watcher_appears_after_start(self):
        app = self.s.start()
        self.s.wait_report("loaded")
        self.assertIsNone(app.poll(), "no status area must not end start-up")
        self.area.start()
        # Registering with the watcher that came later shows the application outlived the
        # start-up without one.
        wait_for(lambda: len(self.area.items()) == 1, 30, what="the late registration")
        shown = self.area.drawn_rows()
        self.patch({"trayIcon": False})
        wait_for(lambda: self.area.items() == [], 20, what="the icon to leave")
        # What the icon's removal took away from the panel is the icon the panel had drawn.
        box = self.area.icon_box(self.area.drawn_rows(), now=shown)
        self.assertIsNotNone(box)
        self.assertLessEqual(box[3] - box[1], 26)

if __name__ == "__main__":
    unittest.main()
