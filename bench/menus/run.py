#!/usr/bin/python3
"""Popup menu benchmark, run by hand (not part of the test suite):

1. time to show: from the key press that makes the page ask for its menu (Ctrl+F, the
   menu bar's Find…, which the stand-in page answers with a popup) to the menu's window
   mapped on screen, for a menu of 60 entries and for a tree of 60 submenus of 60 submenus
   of 60 entries (about 750 KB of JSON);
2. time to close: from Escape to the page's answer (null);
3. the application's resident memory after each menu has closed, against before the first.

    ORVO_APP=build/src/main/orvo-desktop RUNS=10 bench/menus/run.py

Needs what the end-to-end tests need (an X display, xdotool, python3-xlib) and runs the
application with private directories and bus, like those tests: inside a private network
namespace under xvfb-run and dbus-run-session.
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from Xlib import X, display  # noqa: E402

from harness import Session, wait_for  # noqa: E402

RUNS = int(os.environ.get("RUNS", "10"))


def shown_popups(d):
    """The override-redirect windows on screen (the toolkit's menu windows)."""
    out = set()
    for w in d.screen().root.query_tree().children:
        try:
            a = w.get_attributes()
        except Exception:  # gone meanwhile
            continue
        if a.override_redirect and a.map_state == X.IsViewable:
            out.add(w.id)
    return out


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return kib / 1024


def key(*keys):
    subprocess.run(["xdotool", "key", *keys], check=True)


def measure(menu):
    s = Session({"defaultPlayer": False})
    try:
        app = s.start(f"--route=/library?probe=popup&menu={menu}&on=search")
        s.wait_report("probe:popup-frames", timeout=60)
        win = wait_for(lambda: s.windows("^Orvo$"), what="the main window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win)], check=False)
        time.sleep(1)
        d = display.Display()
        before_mib = rss_mib(app.pid)
        show, close, after = [], [], []
        for _ in range(RUNS):
            present = shown_popups(d)
            answers = len(s.reports("probe:popup"))
            start = time.perf_counter()
            key("ctrl+f")
            while not (shown_popups(d) - present):
                if time.perf_counter() - start > 60:
                    raise AssertionError("the menu did not show")
                time.sleep(0.001)
            show.append(time.perf_counter() - start)
            time.sleep(0.3)
            start = time.perf_counter()
            key("Escape")
            wait_for(lambda: len(s.reports("probe:popup")) > answers, 60, interval=0.002,
                     what="the menu's answer")
            close.append(time.perf_counter() - start)
            time.sleep(0.5)
            after.append(rss_mib(app.pid))
        d.close()
        return show, close, before_mib, after
    finally:
        s.close()


def row(name, values, unit=1000, suffix="ms"):
    print(f"| {name} | {statistics.median(values) * unit:.1f} {suffix} | "
          f"{min(values) * unit:.1f} {suffix} | {max(values) * unit:.1f} {suffix} |")


def main():
    print("| measure | median | min | max |")
    print("|:---|---:|---:|---:|")
    for menu, label in (("basic", "6 entries"), ("huge", "60 shown of 20,000, 300 deep"),
                        ("cube", "60×60×60 tree")):
        show, close, before, after = measure(menu)
        row(f"{label}: key press to menu shown", show)
        row(f"{label}: Escape to answer", close)
        row(f"{label}: memory after close, above before the first menu",
            [a - before for a in after], 1, "MiB")


if __name__ == "__main__":
    main()
