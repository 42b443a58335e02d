#!/usr/bin/python3
"""Start-up benchmark: the application against a bare WebKitGTK program of ours showing the
same page from the same server, in one run.

For each round: start the application (fresh HOME and XDG directories, so no cache helps)
and time from exec until its main page has loaded and reported in; then, with it serving
port 3018, the same for the bare program. With both running, sum the proportional set size
(PSS) of each process tree (the program and its web and network processes). Prints medians.

    bench/startup/run.py <orvo-desktop> <bare_webview> [rounds]

Needs an X display (xvfb-run) and a session bus (dbus-run-session).
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def launch(session, argv, desktop):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=session.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    session.procs.append(proc)
    session.wait_report("loaded", lambda r: r["detail"]["desktop"] == desktop, timeout=60)
    return proc, time.monotonic() - start


def main():
    app, bare = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    harness.APP = app
    results = {"app": [], "bare": []}
    for _ in range(rounds):
        s = harness.Session()
        try:
            app_proc, app_time = launch(s, [app], True)
            bare_proc, bare_time = launch(s, [bare, "http://localhost:3018/library"], False)
            # Both trees are read at the same moment, while both run: the libraries they
            # share are then split between them alike.
            time.sleep(3)
            results["app"].append((app_time, pss_kib(app_proc.pid)))
            results["bare"].append((bare_time, pss_kib(bare_proc.pid)))
        finally:
            s.close()
    for name, rows in results.items():
        t = statistics.median(r[0] for r in rows)
        m = statistics.median(r[1] for r in rows)
        print(f"{name:5s} load {t * 1000:7.0f} ms   PSS {m / 1024:7.1f} MiB")
    ta = statistics.median(r[0] for r in results["app"]) / statistics.median(r[0] for r in results["bare"])
    ma = statistics.median(r[1] for r in results["app"]) / statistics.median(r[1] for r in results["bare"])
    print(f"ratio load {ta:.2f}x   PSS {ma:.2f}x   (target: both within 1.10x)")


if __name__ == "__main__":
    main()
