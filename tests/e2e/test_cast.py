"""The Cast commands through the real application and its page."""
import ctypes
import os
import subprocess
import threading
import unittest

from harness import HERE, PYTHON, AppTestCase, wait_for

CLONE_NEWNET = 0x40000000
DEVICE_ADDRESS = "10.78.0.1"


class CastCommands(AppTestCase):
    def test_subscription_delivers_a_device_list_and_session_commands_answer(self):
        self.s.start("--route=/library?probe=cast")
        d = self.s.wait_report("probe:cast")["detail"]
        self.assertIsInstance(d["lists"][0], list)
        self.assertEqual(d["send"], {"error": "Not casting"})
        self.assertEqual(d["tooLarge"], {"error": "Cast message too large"})
        self.assertEqual(d["connect"], {"error": "That Cast device is no longer available"})
        self.assertEqual(d["disconnect"], {"ok": None})
        self.assertEqual(d["stop"], {"ok": None})


def enter_private_network():
    """Moves this test process, and so everything it starts, into a network namespace of its
    own with a virtual link for the receiver; False when this machine does not allow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    script = (f"ip link set lo up && ip link add orvo0 type veth peer name orvo1 && "
              f"ip link set orvo1 up && ip link set orvo0 up && "
              f"ip addr add {DEVICE_ADDRESS}/24 dev orvo0")
    return subprocess.run(["sh", "-c", script], capture_output=True).returncode == 0


class CastSession(AppTestCase):
    def setUp(self):
        if not enter_private_network():
            raise unittest.SkipTest("cannot make a private network namespace here (needs root)")
        if subprocess.run([PYTHON, "-c", "import zeroconf"], capture_output=True).returncode:
            raise unittest.SkipTest("python3-zeroconf is not installed")
        super().setUp()
        self.lines = []
        self.device = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "cast_device.py"), self.s.dir, DEVICE_ADDRESS, "dev-e2e",
             "Attic TV", "s-1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_device)
        threading.Thread(target=self.read_device, daemon=True).start()
        wait_for(lambda: "READY" in self.lines, 20, what="the Cast device")

    def read_device(self):
        for line in self.device.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop_device(self):
        self.device.terminate()
        self.device.wait(10)
        self.device.stdout.close()

    def test_connect_answers_the_page_with_its_members_in_order(self):
        self.s.start("--route=/library?probe=castConnect&device=dev-e2e")
        d = self.s.wait_report("probe:castConnect", timeout=90)["detail"]
        self.assertEqual(d["listed"], '[{"id":"dev-e2e","name":"Attic TV","model":"Stand-in TV"}]')
        self.assertEqual(d["connected"],
                         '{"sessionId":"s-1","deviceId":"dev-e2e","deviceName":"Attic TV"}')
        self.assertEqual(d["disconnect"], {"ok": None})
        self.assertEqual(d["events"], [{"type": "closed", "reason": "stopped"}])
        # Neither frame beside the page reached anything.
        self.assertEqual(d["embedBridge"], "undefined")
        self.assertEqual(d["sandboxed"], {"bridge": "undefined", "answers": [], "port": False})
        wait_for(lambda: "CLOSED" in self.lines, 20, what="the session's end at the receiver")
        launches = [l for l in self.lines if '"LAUNCH"' in l]
        self.assertEqual(len(launches), 1, self.lines)
        self.assertTrue(any('"STOP"' in l and '"s-1"' in l for l in self.lines), self.lines)


if __name__ == "__main__":
    unittest.main()
