"""The update schedule and the check's time-out at their real lengths: the first scheduled
check 15 seconds after the main page connects, none once "main" is gone, and a check whose
server never answers failing after 20 seconds."""
import os
import time
import unittest

from harness import wait_for
from updates_support import RUNNING_VERSION, UpdateTestCase, state

IDLE = state("idle", "Check for a newer version of Orvo.")


class UpdateSchedule(UpdateTestCase):
    def test_the_first_scheduled_check_comes_15_seconds_after_connect(self):
        self.publish(version=RUNNING_VERSION, signature="x")
        self.start("watch")
        self.wait_state(lambda s: s == IDLE)
        connected = time.monotonic()
        self.wait_state(lambda s: s["message"] == "You’re up to date.", timeout=60)
        self.assertGreaterEqual(time.monotonic() - connected, 12)
        self.assertEqual(len(self.manifest_requests()), 1)

    def test_main_destroyed_in_the_first_15_seconds_means_no_check(self):
        self.publish(version=RUNNING_VERSION, signature="x")
        proc = self.start("watch")
        self.wait_state(lambda s: s == IDLE)
        first_connect = time.monotonic()
        window = wait_for(lambda: self.s.windows("^Orvo$"), 30, what="the main window")[0]
        self.s.close_window(window)
        self.assertIsNone(proc.poll(), "the application should keep running for its tray")
        # A new "main" starts a schedule of its own: its check is the only one there is, 15 s
        # after it connects. A schedule the closed window left running would have checked
        # 15 s after the first connect, before it.
        second = self.s.run("--route=/library?updates=watch")
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: len([s for s in self.states() if s == IDLE]) >= 2, 30,
                 what="the new main page to connect")
        second_connect = time.monotonic()
        self.wait_state(lambda s: s["message"] == "You’re up to date.", timeout=60)
        self.assertGreaterEqual(time.monotonic() - second_connect, 12)
        self.assertGreater(time.monotonic() - first_connect, 15)
        self.assertEqual(len(self.manifest_requests()), 1)

    def test_a_stalled_server_fails_the_check_after_its_time_out(self):
        self.publish(version="0.1.29", signature="x")
        open(os.path.join(self.files, "stall"), "w").close()
        self.addCleanup(lambda: os.path.exists(os.path.join(self.files, "stall")) and
                        os.remove(os.path.join(self.files, "stall")))
        self.start("check")
        self.wait_state(lambda s: s["status"] == "checking")
        started = time.monotonic()
        self.wait_state(lambda s: s["status"] == "error", timeout=60)
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 18)
        self.assertEqual(self.states()[-1],
                         state("error", "Could not check for updates. Orvo will try again later."))


if __name__ == "__main__":
    unittest.main()
