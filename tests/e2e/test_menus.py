"""The application menu bar and the page's popup menus, end to end. The live GTK menus are
read through the accessibility bus (a11y.py), so nothing in the application is switched on
for the test."""
import collections
import json
import os
import subprocess
import unittest

from Xlib import X, display

from harness import HERE, PYTHON, AppTestCase, Session, wait_for

A11Y = os.path.join(HERE, "a11y.py")
# Every accelerator of the application menu's own entries, as xdotool presses it, with the
# page command it sends; in a room, where the room entries are enabled.
ROOM_ACCELERATORS = [
    ("ctrl+comma", "settings"), ("ctrl+n", "create"), ("ctrl+alt+n", "generate"),
    ("ctrl+l", "library"), ("ctrl+f", "search"), ("ctrl+shift+l", "sidebar"),
    ("ctrl+alt+1", "inspector-queue"), ("ctrl+alt+2", "inspector-chat"),
    ("ctrl+alt+3", "inspector-people"), ("ctrl+alt+0", "inspector"),
    ("ctrl+bracketleft", "back"), ("ctrl+bracketright", "forward"), ("ctrl+k", "add"),
    ("ctrl+shift+c", "copy-link"), ("ctrl+d", "favourite"), ("ctrl+shift+comma", "room-settings"),
]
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

    def rss_kib(self):
        with open(f"/proc/{self.s.procs[0].pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def bar_contrast(win, width, height):
    """The contrast of the menu bar's labels against its background, as drawn: the commonest
    colour of the strip is the background, the one farthest from it the text."""
    d = display.Display()
    data = d.create_resource_object("window", win).get_image(
        0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
    d.close()
    pixels = collections.Counter((data[i + 2], data[i + 1], data[i]) for i in range(0, len(data), 4))
    background = pixels.most_common(1)[0][0]
    text = max(pixels, key=lambda p: contrast(p, background))
    return contrast(text, background), background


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

    def test_the_bar_reads_on_light_and_dark_backgrounds_at_both_scales(self):
        light, dark = (0xF6, 0xEB, 0xFF), (0x12, 0x0B, 0x1E)
        for scale in (1, 2):
            with self.subTest(scale=scale):
                if scale == 2:
                    self.s.close()
                    self.s = Session(self.settings)
                    self.addCleanup(self.s.close)
                self.s.env["GDK_SCALE"] = str(scale)
                # A page that shows the window's background and switches its theme on a click.
                self.s.start("--route=/library?probe=theme")
                self.s.wait_report("probe:theme", timeout=60)
                win = wait_for(lambda: self.s.windows("^Orvo$"), what="the main window")[0]
                wait_for(lambda: self.s.pixel(win, 300 * scale, 300 * scale) == "#f6ebff",
                         what="the light background")
                # Starting light, then each way of switching.
                for want_dark in (False, True, False):
                    if want_dark != (len(self.s.reports("theme")) % 2 == 1):
                        before = len(self.s.reports("theme"))
                        self.s.click(win, 300 * scale, 300 * scale)
                        wait_for(lambda: len(self.s.reports("theme")) > before,
                                 what="the page to switch its theme")
                    want = dark if want_dark else light
                    # The bar is drawn on the window's background; its labels must read there.
                    ratio, background = wait_for(
                        lambda: (lambda r: r if r[1] == want and r[0] >= 4.5 else None)(
                            bar_contrast(win, 420 * scale, 18 * scale)), 10, interval=0.3,
                        what=f"readable labels on {'dark' if want_dark else 'light'}"
                        f" (last: {bar_contrast(win, 420 * scale, 18 * scale)})")
                    self.assertGreaterEqual(ratio, 4.5)

    def test_every_accelerator_of_the_table_fires_in_a_room(self):
        self.s.start("--route=/room/abc")
        win = self.main_window()
        self.wait_bar(lambda b: b[("Room", "Room Settings\u2026")], "the room entries enabled")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win)], check=False)
        for keys, command in ROOM_ACCELERATORS:
            before = len(self.commands())
            self.s.key(keys)
            wait_for(lambda: len(self.commands()) > before, 10, what=f"{keys} to send {command}")
            self.assertEqual(self.commands()[before:], [command], keys)
        # Out of the room, Resume Last Room is enabled and has its own accelerator.
        self.s.run("--route=/library")
        self.wait_bar(lambda b: b[("Controls", "Resume Last Room")], "resume enabled")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win)], check=False)
        before = len(self.commands())
        self.s.key("ctrl+shift+p")
        wait_for(lambda: len(self.commands()) > before, 10, what="ctrl+shift+p to send resume")
        self.assertEqual(self.commands()[before:], ["resume"])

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


BASIC = [{"name": "First", "sensitive": True}, {"name": "---"},
         {"name": "Second", "sensitive": True}, {"name": "Share room", "sensitive": True},
         {"name": "Share over http", "sensitive": True},
         {"name": "More", "sensitive": True, "entries": []}]
# A submenu's entries are built when it is first opened: "More" holds none until then.
OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "$(dirname "$0")/opened.txt"
"""


class PopupMenus(MenuTestCase):
    settings = {"trayIcon": True, "defaultPlayer": False}

    def open_popup(self, query, start=True):
        """Opens the stand-in page's popup probe and waits for its menu to show; the page
        first puts hostile frames beside itself and lets them try a menu of their own."""
        route = f"--route=/library?probe=popup&{query}"
        before = len(self.s.reports("probe:popup-open"))
        if start:
            self.s.start(route)
        else:
            self.assertEqual(self.s.run(route).returncode, 0)
        wait_for(lambda: len(self.s.reports("probe:popup-open")) > before, 30,
                 what="the page to ask for its menu")
        frames = self.s.reports("probe:popup-frames")[-1]["detail"]
        self.assertEqual(frames["bridge"], "undefined")
        self.assertEqual(frames["origin"], "null")
        for answer in frames["answers"]:
            self.assertNotIn('"ok":true', str(answer.get("resolved", "")), answer)
        popups = wait_for(lambda: (self.a11y("dump") or {}).get("popups"), 30, interval=0.3,
                          what="the menu to show")
        # Only the page's own menu is open: the frames opened none.
        self.assertEqual(len(popups), 1, popups)
        return popups[0]

    def answer(self, count=1):
        return wait_for(lambda: (lambda r: r[count - 1]["detail"] if len(r) >= count else None)(
            self.s.reports("probe:popup")), 30, what="the menu's answer")

    def popup_window(self):
        """The window the open menu is drawn in (the toolkit's override-redirect window)."""
        d = display.Display()
        try:
            for w in d.screen().root.query_tree().children:
                a = w.get_attributes()
                if a.override_redirect and a.map_state == X.IsViewable:
                    g = w.get_geometry()
                    if g.width > 20 and g.height > 20:
                        return w.id
            return None
        finally:
            d.close()

    def keys(self, *keys):
        for k in keys:
            self.s.key(k)

    def selected(self):
        """The names of the selected entries of the open menus, outermost first."""
        def walk(entries):
            for e in entries:
                if e.get("selected"):
                    return [e["name"]] + walk(e.get("entries", []))
            return []
        popups = (self.a11y("dump") or {}).get("popups") or []
        return walk(popups[0]) if popups else []

    def select(self, *path):
        """Moves the keyboard selection along `path` (an entry, then entries of its submenus):
        Down until the entry is selected, Right into its submenu."""
        for depth, name in enumerate(path):
            if depth:
                self.s.key("Right")
            for _ in range(12):
                if self.selected()[depth:depth + 1] == [name]:
                    break
                self.s.key("Down")
                wait_for(lambda: len(self.selected()) > depth, 10, interval=0.2,
                         what="an entry to be selected")
            self.assertEqual(self.selected()[depth:depth + 1], [name])

    def install_opener(self):
        """A stand-in default handler for web links that records what it is asked to open."""
        apps = os.path.join(self.s.dir, "data", "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.s.dir, "opener.sh")
        with open(script, "w") as f:
            f.write(OPENER)
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "orvo-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(self.s.dir, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=orvo-test-opener.desktop\n"
                    "x-scheme-handler/http=orvo-test-opener.desktop\n")
        return os.path.join(self.s.dir, "opened.txt")

    def test_a_keyboard_choice_answers_the_entry_id(self):
        self.assertEqual(self.open_popup("menu=basic"), BASIC)
        # The separator is skipped; the second entry was sent as a seven-element array.
        self.select("Second")
        self.keys("Return")
        self.assertEqual(self.answer(), {"ok": "second"})
        self.assertNotIn("no trigger event", self.s.app_stderr(0))

    def test_escape_answers_null_and_a_submenu_child_answers_its_id(self):
        self.open_popup("at=pointer")
        self.keys("Escape")
        self.assertEqual(self.answer(), {"ok": None})
        self.open_popup("menu=basic", start=False)
        self.select("More", "Child")
        self.keys("Return")
        self.assertEqual(self.answer(2), {"ok": "child"})
        # At the pointer and at a point, the toolkit had the event the menu came from.
        self.assertNotIn("no trigger event", self.s.app_stderr(0))

    def test_a_point_far_outside_the_window_opens_the_menu_at_its_edge(self):
        self.open_popup("menu=basic&at=far")
        win = self.s.windows("^Orvo$")[0]
        x, y, width, _ = self.s.geometry(win)
        # {x: 1e300, y: -1e300}: the window's right edge, its top.
        menu = wait_for(lambda: self.popup_window(), what="the menu's window")
        mx, my, _, _ = self.s.geometry(menu)
        self.assertGreaterEqual(mx, x + width // 2)
        self.assertLess(my, y + 100)
        self.keys("Escape")
        self.assertEqual(self.answer(), {"ok": None})
        self.assertIsNone(self.s.procs[0].poll())

    def test_a_share_entry_opens_its_https_link_and_only_https(self):
        opened = self.install_opener()
        self.open_popup("menu=basic")
        self.select("Share room")
        self.keys("Return")
        self.assertEqual(self.answer(), {"ok": None})
        wait_for(lambda: os.path.exists(opened), what="the opener to run")
        self.open_popup("menu=basic", start=False)
        self.select("Share over http")
        self.keys("Return")
        self.assertEqual(self.answer(2), {"error": "Only HTTPS links can be opened"})
        with open(opened) as f:
            self.assertEqual(f.read(), "https://service.orvo.test/room/abc?from=menu\n")

    def test_a_second_menu_while_one_is_open_is_refused(self):
        self.assertEqual(self.open_popup("menu=basic&twice=1"), BASIC)
        # The page asks for its second menu when the menu bar's Find… reaches it.
        self.assertTrue(self.a11y("activate", "Find\u2026"))
        second = self.s.wait_report("probe:popup-second")["detail"]
        self.assertEqual(second, {"error": "A menu is already open"})
        # The first menu is untouched and still answers.
        self.assertEqual(len(self.a11y("dump")["popups"]), 1)
        self.select("First")
        self.keys("Return")
        self.assertEqual(self.answer(), {"ok": "first"})

    def test_huge_and_deep_trees_are_cut_at_the_limits(self):
        # The deep tree nests 300 levels, past what any other command may send.
        entries = self.open_popup("menu=huge")
        self.assertEqual(len(entries), 60)
        self.assertEqual(entries[1], {"name": "As array", "sensitive": True, "checked": True})
        self.assertEqual(entries[3]["name"], "x" * 120)
        self.assertEqual(entries[4]["name"], "\u2192" * 120)
        # A submenu's entries exist once it is opened.
        self.select("Deep", "Level 0", "Level 1", "Level 2")
        level, depth = self.a11y("dump")["popups"][0][0], 0
        while level.get("entries"):
            level, depth = level["entries"][0], depth + 1
        # Levels 0 to 3 are built; the submenu at level 3 opens empty.
        self.assertEqual((depth, level["name"], level["entries"]), (3, "Level 2", []))
        self.keys("Left", "Left", "Left")
        self.select("Wide")
        wide = self.a11y("dump")["popups"][0][2]
        self.assertEqual(len(wide["entries"]), 60)
        self.assertEqual(wide["entries"][59]["name"], "Entry 59")
        self.keys("Escape", "Escape")
        self.assertEqual(self.answer(), {"ok": None})
        self.assertIsNone(self.s.procs[0].poll())

    def test_a_wide_deep_tree_shows_what_is_opened_and_gives_its_memory_back(self):
        # The page asks for 60 submenus of 60 submenus of 60 entries each time the menu bar's
        # Find… (Ctrl+F) reaches it.
        self.s.start("--route=/library?probe=popup&menu=cube&on=search")
        self.s.wait_report("probe:popup-frames", timeout=60)
        win = wait_for(lambda: self.s.windows("^Orvo$"), what="the main window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win)], check=False)
        self.wait_bar(lambda b: True, "the menu bar")
        before = self.rss_kib()
        for round in range(2):
            self.s.key("ctrl+f")
            popups = wait_for(lambda: (self.a11y("dump") or {}).get("popups"), 30, interval=0.3,
                              what="the menu to show")
            self.assertEqual([e["name"] for e in popups[0]], [f"Menu {i}" for i in range(60)])
            self.assertEqual(popups[0][0]["entries"], [], "a submenu built before it opened")
            self.select("Menu 1", "Menu 1.2", "Entry 1.2.3")
            self.keys("Return")
            self.assertEqual(self.answer(round + 1), {"ok": "e1.2.3"})
            # Every widget of the menu went with it, and the tree it was built from: the
            # process comes back near where it was (the last of it is handed back once the
            # command has answered).
            grown = lambda: (self.rss_kib() - before) // 1024
            wait_for(lambda: grown() < 48, 20, interval=0.5,
                     what=f"the memory to come back (now {grown()} MiB more than before)")
        self.assertIsNone(self.s.procs[0].poll())

    def test_a_window_manager_close_during_a_menu_is_acted_on_when_it_ends(self):
        self.open_popup("menu=basic")
        win = self.s.windows("^Orvo$")[0]
        r = subprocess.run([PYTHON, os.path.join(HERE, "xclose.py"), str(win)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The menu holds the grab: it stays open, the window with it, until it ends.
        self.assertEqual(len(self.a11y("dump")["popups"]), 1)
        self.keys("Escape")
        # Then the close is acted on, the one request the window manager sent.
        wait_for(lambda: win not in self.s.windows("^Orvo$"), 20, what="the window to close")
        self.assertIsNone(self.s.procs[0].poll(), self.s.app_stderr(0))
        # The page, closing, may still have heard its answer: null, as for no choice.
        for r in self.s.reports("probe:popup"):
            self.assertEqual(r["detail"], {"ok": None})

    def test_a_menu_whose_window_closes_answers_and_gives_the_gate_back(self):
        self.open_popup("menu=basic")
        win = self.s.windows("^Orvo$")[0]
        # The menu bar's Close Window, activated through the accessibility bus while the
        # popup holds the pointer and keyboard.
        self.assertTrue(self.a11y("activate", "Close Window"))
        wait_for(lambda: win not in self.s.windows("^Orvo$"), what="the window to go")
        self.assertIsNone(self.s.procs[0].poll(), self.s.app_stderr(0))
        # A new main window's page gets a menu: nothing still holds the gate.
        self.assertEqual(self.open_popup("menu=basic", start=False), BASIC)
        self.select("First")
        self.keys("Return")
        self.s.wait_report("probe:popup", lambda r: r["detail"] == {"ok": "first"})
        # The closed page may still have heard its own answer: null, as for no choice.
        for r in self.s.reports("probe:popup"):
            self.assertIn(r["detail"], ({"ok": "first"}, {"ok": None}))

    def test_malformed_items_are_an_argument_error(self):
        self.s.start("--route=/library?probe=bad")
        d = self.s.wait_report("probe:bad")["detail"]
        self.assertEqual(d["menu"], {"error": "invalid args `items` for command `popup_menu`: "
                                              "items: expected an array of entries, got a string"})


if __name__ == "__main__":
    unittest.main()
