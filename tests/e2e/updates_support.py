"""Shared parts of the update tests: a copy of the tests' build of the application in a
directory of its own (an install replaces it), packages signed with the tests' key, and the
update states the page reports."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import ROOT, Session, wait_for, port_in_use

APP_TEST_KEY = os.environ.get("ORVO_APP_TEST_KEY", "")
# The version of the application under test, as the build gives it.
RUNNING_VERSION = os.environ.get("ORVO_VERSION", "")
KEY = os.path.join(ROOT, "tests", "fakes", "update_test.key")
ORIGIN = "https://service.orvo.test"
MINISIGN = shutil.which("minisign")


class UpdateTestCase(unittest.TestCase):
    def setUp(self):
        if not APP_TEST_KEY or not MINISIGN or not RUNNING_VERSION:
            raise unittest.SkipTest("needs the tests' build of the application and minisign")
        self.files = tempfile.mkdtemp(prefix="orvo-update-files-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.s = Session(updates_dir=self.files)
        self.addCleanup(self.s.close)
        self.addCleanup(self.stop_restarted)
        self.bin = os.path.join(self.s.dir, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "orvo-desktop")
        shutil.copyfile(APP_TEST_KEY, self.exe)
        os.chmod(self.exe, 0o755)
        with open(self.exe, "rb") as f:
            self.old = f.read()

    # ---- packages and manifests

    def make_package(self, marker, key=KEY, legacy=False, version="0.1.29", data=None):
        """The new version: this build with a marker appended (it still runs), signed as a
        release is: the trusted comment names the version and the platform."""
        path = os.path.join(self.files, "orvo-desktop-0.1.29")
        if data is None:
            data = self.old + b"\n#orvo-test-package " + marker.encode() + b"\n"
        with open(path, "wb") as f:
            f.write(data)
        comment = f"version:{version} platform:linux-x86_64 marker:{marker}"
        args = [MINISIGN, "-S", "-s", key, "-m", path, "-t", comment]
        if legacy:
            args.insert(2, "-l")
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path + ".minisig") as f:
            signature = f.read()
        return data, signature

    def other_key(self):
        secret = os.path.join(self.files, "other.key")
        subprocess.run([MINISIGN, "-G", "-W", "-f", "-s", secret, "-p", secret + ".pub"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return secret

    def publish(self, version="0.1.29", notes=None, signature="", query=""):
        manifest = {"version": version,
                    "platforms": {"linux-x86_64": {
                        "url": f"{ORIGIN}/desktop/orvo-desktop-0.1.29{query}",
                        "signature": signature}}}
        if notes is not None:
            manifest["notes"] = notes
        with open(os.path.join(self.files, "latest.json"), "w") as f:
            json.dump(manifest, f)

    def release(self, hold_id):
        """Lets a held package download go on (the fake's release route, over TLS)."""
        port = int(self.s.env["HTTPS_PROXY"].rsplit(":", 1)[1])
        ctx = ssl.create_default_context(cafile=self.s.env["SSL_CERT_FILE"])
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="service.orvo.test") as tls:
                tls.sendall(f"GET /api/release?id={hold_id} HTTP/1.1\r\nhost: service.orvo.test\r\n"
                            "connection: close\r\n\r\n".encode())
                answer = b""
                while b"\r\n\r\n" not in answer:  # the fake keeps the connection open
                    piece = tls.recv(4096)
                    if not piece:
                        break
                    answer += piece

    # ---- what the page saw

    def states(self):
        reps = sorted(self.s.reports("update"), key=lambda r: r["detail"]["n"])
        return [r["detail"]["state"] for r in reps]

    def wait_state(self, predicate, timeout=60, what="an update state"):
        return wait_for(lambda: next((s for s in self.states() if predicate(s)), None), timeout,
                        what=what)

    def manifest_requests(self):
        out = []
        try:
            with open(self.s.log) as f:
                for line in f:
                    rec = json.loads(line)
                    if rec.get("target", "").startswith("/desktop/latest.json"):
                        out.append(rec)
        except FileNotFoundError:
            pass
        return out

    def start(self, mode):
        return self.s.start(f"--route=/library?updates={mode}", program=self.exe)

    # ---- processes

    def processes_of_exe(self, replaced_too=False):
        """Processes running the file now at the executable's path (and, with replaced_too,
        those still running a file that an install has replaced)."""
        names = {self.exe, self.exe + " (deleted)"} if replaced_too else {self.exe}
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{pid}/exe") in names:
                    out.append(int(pid))
            except OSError:
                pass
        return out

    def stop_restarted(self):
        started = {p.pid for p in self.s.procs}
        for pid in self.processes_of_exe():
            if pid not in started:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        wait_for(lambda: not [p for p in self.processes_of_exe() if p not in started], 10,
                 what="restarted instances to end")

    def assert_runs(self, path):
        """The file at `path` starts and answers as the program does."""
        r = subprocess.run([path, "--launcher", "status"], env=self.s.env, capture_output=True,
                           text=True, timeout=30)
        line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
        self.assertTrue(line.startswith("{"), f"{path} did not run: {r.returncode} {r.stderr[-300:]}")


def state(status, message, version=None, notes=None, progress=None):
    return {"status": status, "version": version, "notes": notes, "progress": progress,
            "message": message}
