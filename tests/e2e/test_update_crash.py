"""Crash safety of an install: the application is killed (SIGKILL) at random points of the
package download and of the install; the executable at its path is always the old or the
new file, whole, and runs, and what a killed install left beside it goes at the next start."""
import os
import random
import signal
import sys
import time
import unittest

from harness import wait_for, port_in_use
from updates_support import UpdateTestCase, state

RUNS = 24


class CrashSafety(UpdateTestCase):
    def count(self, message):
        return sum(1 for r in self.s.reports("update") if r["detail"]["state"]["message"] == message)

    def package_complete(self, size):
        for name in os.listdir(self.bin):
            try:
                if os.stat(os.path.join(self.bin, name)).st_size == size:
                    return True
            except OSError:
                pass
        return False

    def exe_replaced(self, inode):
        try:
            return os.stat(self.exe).st_ino != inode
        except OSError:
            return False

    def kill_everything_of_the_exe(self, proc):
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        # A restart that was under way may have started the new file meanwhile.
        for pid in self.processes_of_exe(replaced_too=True):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_for(lambda: not self.processes_of_exe(replaced_too=True) and not port_in_use(3018),
                 30, what="every instance to be gone")

    def test_kills_during_download_and_install_leave_a_whole_runnable_executable(self):
        seed = int(os.environ.get("ORVO_CRASH_SEED", str(int(time.time()))))
        print(f"crash seed {seed}", file=sys.stderr)
        rng = random.Random(seed)
        new, signature = self.make_package("crash")
        # Paced, so that the download takes a while and a kill lands inside it.
        self.publish(signature=signature, query="?pace=3")
        outcomes = {"old": 0, "new": 0}
        for run in range(RUNS):
            downloads = self.count("Downloading Orvo 0.1.29…")
            inode = os.stat(self.exe).st_ino
            proc = self.start("install")
            wait_for(lambda: self.count("Downloading Orvo 0.1.29…") > downloads, 60,
                     what=f"run {run}: the download")
            if run % 2 == 0:
                time.sleep(rng.uniform(0, 3))  # somewhere in the download
            elif run % 4 == 1:
                # The whole package is beside the executable (or already in its place):
                # verification, flush, mode, rename and restart follow.
                wait_for(lambda: self.package_complete(len(new)), 60, interval=0.002,
                         what=f"run {run}: the end of the download")
                time.sleep(rng.uniform(0, 0.05))
            else:
                # Just after the rename, while the restart is under way. Waiting for it
                # rather than guessing a delay keeps a slow verification on a loaded machine
                # from moving every kill before the rename.
                wait_for(lambda: self.exe_replaced(inode), 60, interval=0.002,
                         what=f"run {run}: the rename")
                time.sleep(rng.uniform(0, 0.05))
            self.kill_everything_of_the_exe(proc)
            with open(self.exe, "rb") as f:
                data = f.read()
            self.assertIn(data, (self.old, new), f"run {run}: a mixed or partial executable")
            outcomes["old" if data == self.old else "new"] += 1
            self.assertEqual(os.stat(self.exe).st_mode & 0o7777, 0o755)
            self.assert_runs(self.exe)
            if data == new:  # every run starts from the old version
                tmp = self.exe + ".restore"
                with open(tmp, "wb") as f:
                    f.write(self.old)
                os.chmod(tmp, 0o755)
                os.replace(tmp, self.exe)
        print(f"crash runs: {outcomes}", file=sys.stderr)
        # The kills fell on both sides of the rename.
        self.assertGreater(outcomes["old"], 0)
        self.assertGreater(outcomes["new"], 0)

        # The next start clears what the killed installs left.
        os.remove(os.path.join(self.files, "latest.json"))
        proc = self.start("watch")
        self.wait_state(lambda s: s["status"] == "idle")
        wait_for(lambda: os.listdir(self.bin) == ["orvo-desktop"], 30,
                 what=f"the leftovers to go: {os.listdir(self.bin)}")
        proc.terminate()


if __name__ == "__main__":
    unittest.main()
