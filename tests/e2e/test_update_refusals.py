"""Packages the real application refuses to install, and downloads that never end: the
executable stays as it was, nothing is left beside it and the page can try again."""
import os
import signal
import unittest

from harness import wait_for
from updates_support import UpdateTestCase, state

FAILED = "The update could not be installed. Check your connection and try again."
DOWNLOADING = "Downloading Orvo {}…"


class Refusals(UpdateTestCase):
    def assert_refused(self, version, timeout=120):
        proc = self.start("install")
        self.wait_state(lambda s: s["message"] == FAILED, timeout=timeout)
        states = self.states()
        self.assertEqual(states[-1], state("available", FAILED, version, None))
        self.assertIn(state("downloading", DOWNLOADING.format(version), version, None), states)
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.old)
        self.assertEqual(os.listdir(self.bin), ["orvo-desktop"])
        self.assertIsNone(proc.poll())
        return states

    def test_an_old_release_offered_as_newer_is_not_installed(self):
        # Its signature is genuine, but for the version it was released as.
        _, signature = self.make_package("rollback", version="0.1.27")
        self.publish(version="9.9.9", signature=signature)
        self.assert_refused("9.9.9")

    def test_a_signed_file_that_is_not_the_program_is_not_installed(self):
        _, signature = self.make_package(
            "text", data=b"#!/bin/sh\necho 'this is not the program you are after'\n")
        self.publish(signature=signature)
        states = self.assert_refused("0.1.29")
        # It was whole and verified: only the kind of file stopped it.
        self.assertIn(state("installing", "Installing and restarting…", "0.1.29", None), states)

    def test_a_stalled_download_fails_after_a_minute_and_removes_its_file(self):
        _, signature = self.make_package("stalled")
        self.publish(signature=signature, query="?stall_after=65536")
        states = self.assert_refused("0.1.29", timeout=150)
        self.assertNotIn("installing", [s["status"] for s in states])

    def test_an_exit_during_a_download_leaves_no_partial_package(self):
        _, signature = self.make_package("exit")
        self.publish(signature=signature, query="?stall_after=65536")
        proc = self.start("install")
        wait_for(lambda: len(os.listdir(self.bin)) == 2, 60, what="the partial package")
        self.wait_state(lambda s: s["status"] == "downloading")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(60), 0)
        self.assertEqual(os.listdir(self.bin), ["orvo-desktop"])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.old)


if __name__ == "__main__":
    unittest.main()
