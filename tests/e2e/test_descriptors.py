"""What the application's descriptors let its children hold: every descriptor it opens is
close-on-exec, so a web process (or a browser started for a link) inherits none of its
connections, and a client whose connection a child held would never see it close."""
import json
import os
import socket
import subprocess
import time
import unittest

from harness import AppTestCase, wait_for

O_CLOEXEC = 0o2000000
WEB_PROCESSES = ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces")


def descriptors(pid):
    """{fd: (target, flags)} of a process, standard streams left out."""
    out = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue  # closed while we looked
        out[fd] = (target, int(fields["flags"].strip(), 8))
    return out


def accepted_inode(client):
    """The socket inode of the server's end of a loopback TCP connection `client` made."""
    port = client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(f":{3018:04X}") and fields[2].endswith(f":{port:04X}"):
                return f"socket:[{fields[9]}]"
    return None


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the parent follows the state.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            found.append((child, name))
            todo.append(child)
    return found


class Descriptors(AppTestCase):
    def launcher(self, *words):
        return subprocess.Popen([os.environ["ORVO_APP"], "--launcher", *words], env=self.s.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_children_inherit_no_descriptor_of_the_application(self):
        app = self.s.start("--route=/room/abc")
        self.s.wait_report("loaded", lambda r: r["path"] == "/room/abc")

        # A page connection the server has accepted and is reading a head from.
        page = socket.create_connection(("127.0.0.1", 3018))
        self.addCleanup(page.close)
        page.sendall(b"GET /api/hang HTTP/1.1\r\nHost: localhost:3018\r\n")
        # A launcher request the page holds, its connection accepted and open.
        held = self.launcher("add", "hold")
        self.addCleanup(lambda: (held.kill(), held.communicate()))
        self.s.wait_report("launcher", lambda r: r["detail"]["command"].get("value") == "hold")

        def sockets(pid):
            return {t for t, _ in descriptors(pid).values() if t.startswith("socket:")}
        wait_for(lambda: (lambda inode: inode and inode in sockets(app.pid))(accepted_inode(page)),
                 what="the server to accept the page connection")
        leaks = {fd: target for fd, (target, flags) in descriptors(app.pid).items()
                 if not flags & O_CLOEXEC}
        self.assertEqual(leaks, {}, "descriptors a child would inherit")

        # The page opens the floating player, so a new web process starts while both
        # connections are open, before the answer; the client then sees its connection
        # close at once. One a child held would stay open until the client gave up, and it
        # would print "Orvo did not respond in time" instead.
        started = time.monotonic()
        r = self.s.run("--launcher", "item", "floating")
        elapsed = time.monotonic() - started
        self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
        self.assertEqual(json.loads(r.stdout), {"floating": {"ok": None}})
        print(f"\nlauncher answer with the floating player opening: {elapsed:.3f} s")
        self.assertEqual(len(wait_for(lambda: self.s.windows("^Orvo Player$"),
                                      what="the floating player")), 1)

        # No web process holds any socket the application holds (a descriptor shared
        # across the two is the same open socket; a socket pair's two ends are not).
        ours = sockets(app.pid)
        web = wait_for(lambda: [p for p, name in descendants(app.pid) if name in WEB_PROCESSES
                                and p != app.pid] or None, what="the web processes")
        for pid in web:
            shared = sockets(pid) & ours
            self.assertEqual(shared, set(), f"sockets of the application held by {pid}")


if __name__ == "__main__":
    unittest.main()
