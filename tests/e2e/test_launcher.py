"""The launcher client against the running application and its page."""
import json
import unittest

from harness import AppTestCase


class Launcher(AppTestCase):
    def launch(self, *words):
        r = self.s.run("--launcher", *words)
        self.assertEqual(r.stderr, "")
        return r.returncode, json.loads(r.stdout)

    def test_a_room_page_answers_the_request(self):
        self.s.start("--route=/room/abc")
        self.s.wait_report("loaded")
        status, out = self.launch("search", "lofi beats", "youtube")
        self.assertEqual(status, 0, out)
        self.assertEqual(out["results"][0]["title"], "lofi beats")
        # The page's answer reaches the client with its members in the page's order.
        status = self.s.run("--launcher", "status")
        self.assertEqual((status.returncode, status.stdout), (0, '{"room":"abc","playing":false}\n'))
        request = self.s.wait_report("launcher")["detail"]
        self.assertEqual(request["roomId"], "abc")
        self.assertEqual(request["command"], {"action": "search", "query": "lofi beats",
                                              "provider": "youtube"})

    def test_no_room_is_refused_without_asking_the_page(self):
        self.s.start()
        self.s.wait_report("loaded")
        self.assertEqual(self.launch("status"), (1, {"error": "Join a room in Orvo first."}))
        self.assertEqual(self.s.reports("launcher"), [])

    def test_no_application_running(self):
        self.assertEqual(self.launch("status"), (1, {"error": "Open Orvo and join a room first."}))


if __name__ == "__main__":
    unittest.main()
