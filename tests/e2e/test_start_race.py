"""Two starts close together, each from a fresh profile: one hands over and ends with status
0, the other keeps running with its window."""
import os
import signal
import time
import unittest

from harness import Session, wait_for

TRIALS = 20
LONGEST_GAP = 0.2
PROFILE = (("home", "HOME"), ("config", "XDG_CONFIG_HOME"), ("data", "XDG_DATA_HOME"),
           ("cache", "XDG_CACHE_HOME"))


class StartRace(unittest.TestCase):
    def test_two_starts_up_to_200_ms_apart_leave_one_running_application(self):
        s = Session()
        self.addCleanup(s.close)
        for trial in range(TRIALS):
            gap = LONGEST_GAP * trial / (TRIALS - 1)
            with self.subTest(gap_ms=round(gap * 1000)):
                # A fresh profile: the web processes of the trial before may still be
                # writing to theirs for a moment.
                for folder, variable in PROFILE:
                    os.makedirs(s.path(f"trial-{trial}", folder), mode=0o700)
                    s.env[variable] = s.path(f"trial-{trial}", folder)
                loaded = len(s.reports("loaded"))
                first = s.start()
                time.sleep(gap)  # the gap between the two starts is what is tried
                second = s.start()
                pair = (first, second)

                handed = wait_for(lambda: next((p for p in pair if p.poll() is not None), None),
                                  30, what="one start to hand over")
                self.assertEqual(handed.returncode, 0, s.app_stderr(s.procs.index(handed)))
                running = second if handed is first else first
                wait_for(lambda: len(s.reports("loaded")) > loaded, 30, what="the page to load")
                wait_for(lambda: s.windows("^Orvo$"), what="the main window")
                self.assertIsNone(running.poll(), s.app_stderr(s.procs.index(running)))
                self.assertEqual(len(s.windows("^Orvo$")), 1)

                running.send_signal(signal.SIGTERM)
                self.assertEqual(running.wait(30), 0)
                wait_for(lambda: not s.windows("^Orvo$"), what="the window to go")


if __name__ == "__main__":
    unittest.main()
