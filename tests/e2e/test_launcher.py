"""The launcher client against the running application and its page."""
import json
import threading
import time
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

    def test_parallel_clients_for_minutes_are_all_answered(self):
        # Eight clients asking at once, again and again: every answer is made in the page's
        # own JS context and the application stays up throughout.
        self.s.start("--route=/room/abc")
        self.s.wait_report("loaded")
        until = time.monotonic() + 120
        failures, counts = [], [0] * 8

        def client(n):
            while time.monotonic() < until and not failures:
                r = self.s.run("--launcher", "status", timeout=30)
                if (r.returncode, r.stdout) != (0, '{"room":"abc","playing":false}\n'):
                    failures.append((n, r.returncode, r.stdout, r.stderr))
                    return
                counts[n] += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertTrue(all(counts), counts)
        self.assertIsNone(self.s.procs[0].poll(), self.s.app_stderr(0))

    def test_no_application_running(self):
        self.assertEqual(self.launch("status"), (1, {"error": "Open Orvo and join a room first."}))


if __name__ == "__main__":
    unittest.main()
