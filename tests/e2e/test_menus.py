"""The application menu bar and the page's popup menus, end to end. The live GTK menus are
read through the accessibility bus (a11y.py), so nothing in the application is switched on
for the test."""
import json
import os
import subprocess
import unittest

from Xlib import X, display

from harness import HERE, PYTHON, AppTestCase, wait_for

A11Y = os.path.join(HERE, "a11y.py")
ROOM_ENTRIES = [("View", "Up Next"), ("View", "Chat"), ("View", "People"),
                ("View", "Toggle Inspector"), ("Controls", "Volume Up (Ctrl+\u2191)"),
                ("Controls", "Volume Down (Ctrl+\u2193)"), ("Controls", "Mute (Ctrl+Alt+\u2193)"),
                ("Room", "Add to Queue\u2026"), ("Room", "Copy Room Link"),
                ("Room", "Share Room\u2026"), ("Room", "Favourite"),
                ("Room", "Room Settings\u2026")]


class MenuTestCase(AppTestCase):
    def setUp(self):
        super().setUp()
        # The toolkit's accessibility bridge is what the queries read.
        self.s.env.pop("NO_AT_BRIDGE", None)

    def a11y(self, *args):
        r = subprocess.run([PYTHON, A11Y, *args], env=self.s.env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            return None
        return json.loads(r.stdout)

    def bar(self):
        """{(menu, entry): (sensitive)} of the live menu bar, or None before it exists."""
        d = self.a11y("dump")
        if not d or not d["bar"]:
            return None
        return {(m["name"], e["name"]): e.get("sensitive") for m in d["bar"]
                for e in m["entries"]}

    def wait_bar(self, predicate, what):
        return wait_for(lambda: (lambda b: b if b and predicate(b) else None)(self.bar()), 60,
                        interval=0.5, what=what)

    def main_window(self):
        self.s.wait_report("loaded")
        return wait_for(lambda: self.s.windows("^Orvo$"), what="the main window")[0]

    def commands(self):
        return [r["detail"] for r in self.s.reports("command")]


class MenuBar(MenuTestCase):
    def test_the_bar_is_drawn_above_the_page(self):
        self.s.start()
        win = self.main_window()
        # The page's header bar starts below the menu bar, which sits on the window's own
        # dark background and carries light label text.
        header_top = wait_for(lambda: next((y for y in range(0, 80) if
                                            self.s.pixel(win, 600, y) == "#1b1230"), None),
                              what="the page's header to be drawn")
        self.assertGreaterEqual(header_top, 16, "no room for a menu bar above the page")
        d = display.Display()
        strip = d.create_resource_object("window", win).get_image(
            0, 0, 420, header_top, X.ZPixmap, 0xFFFFFFFF).data
        light = sum(1 for i in range(0, len(strip), 4) if min(strip[i:i + 3]) > 0xB0)
        self.assertGreater(light, 50, "no label text in the menu bar")
        self.s.screenshot(os.path.join(self.s.dir, "menu-bar.png"), win)
        bar = self.wait_bar(lambda b: True, "the menu bar")
        menus = []
        for menu, _ in bar:
            if menu not in menus:
                menus.append(menu)
        self.assertEqual(menus, ["Orvo", "File", "Edit", "View", "Controls", "Room", "Window",
                                 "Help"])

    def test_accelerators_reach_the_page_while_the_webview_has_focus(self):
        self.s.start()
        win = self.main_window()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win)], check=False)
        self.s.key("ctrl+n")
        self.s.wait_report("command", lambda r: r["detail"] == "create")
        self.s.key("ctrl+comma")
        self.s.wait_report("command", lambda r: r["detail"] == "settings")
        self.s.key("ctrl+shift+l")
        self.s.wait_report("command", lambda r: r["detail"] == "sidebar")
        # A room entry's accelerator does nothing while the entry is disabled.
        self.s.key("ctrl+k")
        self.s.key("ctrl+bracketleft")
        self.s.wait_report("command", lambda r: r["detail"] == "back")
        self.assertEqual(self.commands(), ["create", "settings", "sidebar", "back"])

    def test_the_player_entries_follow_the_room_report(self):
        self.s.start("--route=/room/abc")
        self.main_window()
        # The stand-in room page reports canPlay and canSkip, not playing.
        bar = self.wait_bar(lambda b: b[("Room", "Favourite")], "the room entries enabled")
        self.assertEqual({e: bar[e] for e in ROOM_ENTRIES}, {e: True for e in ROOM_ENTRIES})
        self.assertTrue(bar[("Controls", "Play (Space)")])
        self.assertTrue(bar[("Controls", "Next (Ctrl+\u2192)")])
        self.assertFalse(bar[("Controls", "Resume Last Room")])

        # Play/Pause from the menu reaches the page, which then reports that it plays.
        self.assertTrue(self.a11y("activate", "Play (Space)"))
        self.s.wait_report("command", lambda r: r["detail"] == "play-pause")
        bar = self.wait_bar(lambda b: ("Controls", "Pause (Space)") in b, "the Pause label")
        self.assertTrue(bar[("Controls", "Pause (Space)")])
        self.assertNotIn(("Controls", "Play (Space)"), bar)

        # Out of the room: the start states again.
        self.s.run("--route=/library")
        bar = self.wait_bar(lambda b: b[("Controls", "Resume Last Room")], "resume enabled")
        self.assertEqual({e: bar[e] for e in ROOM_ENTRIES}, {e: False for e in ROOM_ENTRIES})
        self.assertTrue(bar[("Controls", "Play (Space)")])
        self.assertFalse(bar[("Controls", "Next (Ctrl+\u2192)")])

    def test_resume_outside_a_room_reaches_the_page(self):
        self.s.start()
        self.main_window()
        bar = self.wait_bar(lambda b: True, "the menu bar")
        self.assertTrue(bar[("Controls", "Resume Last Room")])
        self.assertFalse(bar[("Room", "Favourite")])
        self.assertTrue(self.a11y("activate", "Resume Last Room"))
        self.s.wait_report("command", lambda r: r["detail"] == "resume")
        self.assertEqual(self.commands(), ["resume"])


if __name__ == "__main__":
    unittest.main()
