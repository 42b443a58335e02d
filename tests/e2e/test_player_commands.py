"""Media keys drive the player page; commands sent with no window wait for "main"."""
import json
import unittest

from harness import AppTestCase, port_in_use, wait_for


class MediaKeysAsDefaultPlayer(AppTestCase):
    settings = {"defaultPlayer": True, "trayIcon": False}

    def test_keys_with_no_window_open_main_and_arrive_in_order_after_it_loads(self):
        app = self.s.start("--background")
        # Until set-up has taken the grabs, a key press reaches no one: wait for them.
        self.s.wait_keys_held("XF86AudioPlay", "XF86AudioNext")
        self.assertEqual(self.s.windows("^Orvo$"), [])
        self.s.key("XF86AudioPlay")
        self.s.key("XF86AudioNext")
        self.s.wait_report("command", lambda r: r["detail"] == "next")
        commands = [r["detail"] for r in self.s.reports("command")]
        # Outside a room, play-pause is sent as resume.
        self.assertEqual(commands, ["resume", "next"])
        self.assertEqual(self.s.reports("loaded")[0]["path"], "/library")
        self.assertIsNone(app.poll())

    def test_keys_reach_the_open_room_page(self):
        self.s.start("--route=/room/abc")
        self.s.wait_report("loaded")
        self.s.key("XF86AudioPrev")
        self.s.key("XF86AudioPlay")
        self.s.wait_report("command", lambda r: r["detail"] == "play-pause")
        self.assertEqual([r["detail"] for r in self.s.reports("command")], ["previous", "play-pause"])


class MediaKeysNotDefaultPlayer(AppTestCase):
    settings = {"defaultPlayer": False, "trayIcon": True}

    def test_no_key_is_taken(self):
        self.s.start("--background")
        # The instance owns its bus name before it serves: only then is a later start handed
        # over (and that only after set-up, where the grabs would be taken).
        wait_for(lambda: port_in_use(3018), 30, what="the first instance to serve")
        second = self.s.run("--route=/library")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.s.wait_report("loaded", lambda r: r["path"] == "/library")
        self.assertFalse(self.s.keys_held("XF86AudioPlay"), "the application holds the key")
        self.s.key("XF86AudioPlay")
        # Whatever the key would have sent reaches the page before a route handed over after
        # it has loaded.
        self.assertEqual(self.s.run("--route=/room/after").returncode, 0)
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/after")
        self.assertEqual(self.s.reports("command"), [])


if __name__ == "__main__":
    unittest.main()
