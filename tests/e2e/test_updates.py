"""Update checks and installs through the real application, its page and a fake HTTPS
update server."""
import os
import unittest

from harness import wait_for, port_in_use
from updates_support import RUNNING_VERSION, UpdateTestCase, state

IDLE = state("idle", "Check for a newer version of Orvo.")
CHECKING = state("checking", "Checking for updates…")
FAILED = "The update could not be installed. Check your connection and try again."


class Updates(UpdateTestCase):
    def test_a_check_that_finds_nothing_keeps_the_page_up_to_date(self):
        self.publish(version=RUNNING_VERSION, signature="x")
        self.start("check")
        self.wait_state(lambda s: s["status"] == "idle" and s["message"] != IDLE["message"])
        self.assertEqual(self.states(), [IDLE, CHECKING, state("idle", "You’re up to date.")])
        self.assertEqual(self.s.wait_report("update:check")["detail"], {"ok": None})
        # Beside the page sit a frame of another origin, an allowed embed and a sandboxed
        # frame that tries the command itself.
        frame = self.s.wait_report("update:frame")["detail"]
        self.assertEqual(frame["bridge"], "undefined")
        # The application's handler lives in the framework's own script world: the frame has
        # nothing to post its desktop_update to.
        self.assertFalse(frame["port"])
        self.assertEqual(frame["answers"], [])
        self.assertEqual(len(self.manifest_requests()), 1)

    def test_a_check_finds_an_update_with_its_notes(self):
        _, signature = self.make_package("notes")
        self.publish(notes="### Fixes\n- faster start", signature=signature)
        self.start("check")
        self.wait_state(lambda s: s["status"] == "available")
        self.assertEqual(self.states(), [
            IDLE, CHECKING,
            state("available", "Orvo 0.1.29 is available.", "0.1.29", "### Fixes\n- faster start")])

    def test_a_bad_signature_ends_available_and_leaves_the_executable_alone(self):
        _, _ = self.make_package("bad")
        _, wrong = self.make_package("bad", key=self.other_key())
        self.publish(signature=wrong)  # no notes this time
        proc = self.start("install")
        self.wait_state(lambda s: s["message"] == FAILED, timeout=120)
        states = self.states()
        version = dict(version="0.1.29", notes=None)
        downloading = "Downloading Orvo 0.1.29…"
        self.assertEqual(states[:4], [IDLE, CHECKING,
                                      state("available", "Orvo 0.1.29 is available.", **version),
                                      state("downloading", downloading, **version)])
        progress = [s["progress"] for s in states[4:-2]]
        self.assertTrue(all(s["status"] == "downloading" and s["message"] == downloading
                            for s in states[4:-2]))
        self.assertEqual(progress, sorted(set(progress)))  # each new percent once, in order
        self.assertEqual(progress[-1], 100)
        self.assertLessEqual(len(progress), 101)
        self.assertEqual(states[-2:], [state("installing", "Installing and restarting…", **version),
                                       state("available", FAILED, **version)])
        self.assertEqual(self.s.wait_report("update:install")["detail"], {"ok": None})
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.old)
        self.assertEqual(os.listdir(self.s.dir + "/bin"), ["orvo-desktop"])
        self.assertIsNone(proc.poll())

    def test_a_good_package_replaces_the_executable_and_the_new_one_serves(self):
        new, signature = self.make_package("good")
        self.publish(notes="n", signature=signature, query="?chunked=1")
        old = self.start("install")
        self.wait_state(lambda s: s["message"] == "Installing and restarting…", timeout=120)
        os.remove(os.path.join(self.files, "latest.json"))  # the new instance finds nothing
        self.assertEqual(old.wait(60), 0)
        version = dict(version="0.1.29", notes="n")
        states = self.states()
        # No length announced: no progress payload between downloading and installing.
        self.assertEqual(states[:5], [
            IDLE, CHECKING, state("available", "Orvo 0.1.29 is available.", **version),
            state("downloading", "Downloading Orvo 0.1.29…", **version),
            state("installing", "Installing and restarting…", **version)])
        # The page may be gone before its last report leaves.
        self.assertIn(states[5:6], ([], [state("installing", "Restarting…", **version)]))
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(os.stat(self.exe).st_mode & 0o7777, 0o755)
        new_pids = wait_for(lambda: [p for p in self.processes_of_exe() if p != old.pid], 60,
                            what="the new instance")
        wait_for(lambda: port_in_use(3018), 60, what="the new instance to serve")
        self.assertNotIn(old.pid, self.processes_of_exe())
        # The new page connects afresh: its first state is the start state again.
        wait_for(lambda: self.states().count(IDLE) == 2, 60, what="the new page's first state")
        self.assertEqual(len(new_pids), 1)

    def test_a_check_while_downloading_does_nothing(self):
        _, wrong = self.make_package("held", key=self.other_key())
        self.publish(signature=wrong, query="?hold=dl")
        self.start("install-check")
        self.s.wait_report("update:check-while-downloading")
        self.assertEqual(self.s.reports("update:check-while-downloading")[0]["detail"], {"ok": None})
        requests = len(self.manifest_requests())
        # Counted again only once the download has ended, long after the check was answered.
        self.release("dl")
        self.wait_state(lambda s: s["message"] == FAILED, timeout=120)
        statuses = [s["status"] for s in self.states()]
        after = statuses[statuses.index("downloading"):]
        self.assertNotIn("checking", after)
        self.assertEqual(len(self.manifest_requests()), requests)


if __name__ == "__main__":
    unittest.main()
