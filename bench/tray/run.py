#!/usr/bin/python3
"""Tray benchmark, run by hand (not part of the test suite):

1. click to popover drawn: from the release of a left click on the icon in a real status
   area to the popover's page drawn on screen, for a first opening (the window built and its
   page loaded) and for a reopening within 3 s (the hidden window reused);
2. the CPU the application (with its web content and network processes) uses over 60 s
   with the popover shown and a track ticking, against 60 s with no popover.

    ORVO_APP=build/src/main/orvo-desktop RUNS=10 SECONDS=60 bench/tray/run.py

Needs what the end-to-end tests need (an X display, xfce4-panel, xdotool, python3-xlib,
python3-gi) and runs the application with private directories and bus, like those tests:
inside a private network namespace under xvfb-run and dbus-run-session.
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

from harness import Session, wait_for  # noqa: E402
from status_area import StatusArea  # noqa: E402

SURFACE = (0x1B, 0x12, 0x30)  # the tray page's background
RUNS = int(os.environ.get("RUNS", "10"))
CPU_SECONDS = float(os.environ.get("SECONDS", "60"))


class Screen:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root

    def click(self, x, y):
        """A left click at (x, y); gives the time of its release, which is the click the
        status area reports."""
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
        xtest.fake_input(self.d, X.ButtonPress, 1)
        self.d.sync()
        time.sleep(0.02)
        released = time.perf_counter()
        xtest.fake_input(self.d, X.ButtonRelease, 1)
        self.d.sync()
        return released

    def rgb(self, x, y):
        px = self.root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        return px[2], px[1], px[0]

    def wait_colour(self, x, y, want, start=None, timeout=30):
        """Seconds from `start` (now by default) until the pixel has (want=True) or loses
        (want=False) the surface colour."""
        start = start or time.perf_counter()
        while time.perf_counter() - start < timeout:
            if (self.rgb(x, y) == SURFACE) == want:
                return time.perf_counter() - start
            time.sleep(0.001)
        raise AssertionError("timed out waiting for the popover")


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def tree(pid):
    """The process and its descendants (the web content and network processes)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat(entry)[1])
            except OSError:
                pass
    out, todo = [pid], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        out += kids
        todo += kids
    return out


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            fields = stat(pid)
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime
    return total


def cpu_share(pid, seconds):
    """Per cent of one core used over `seconds` by the app's own process, and by it together
    with its web processes."""
    pids = tree(pid)
    a0, c0, t0 = cpu_seconds([pid]), cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - t0
    return ((cpu_seconds([pid]) - a0) / span * 100, (cpu_seconds(pids) - c0) / span * 100)


def main():
    s = Session({"trayIcon": True})
    try:
        area = StatusArea(s)
        area.start()
        time.sleep(1)
        before = area.top_rows()
        app = s.start("--route=/room/abc")
        s.wait_report("loaded")
        x0, y0, x1, y1 = wait_for(lambda: area.icon_box(before), 30, what="the icon")
        cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
        # A point of the popover's page that shows its background once drawn.
        px, py = max(min(cx - 170, 1920 - 348), 8) + 300, cy + 6 + 8
        screen = Screen()

        first, again = [], []
        for _ in range(RUNS):
            first.append(screen.wait_colour(px, py, True, screen.click(cx, cy)))
            time.sleep(0.4)
            screen.click(cx, cy)  # hides it
            screen.wait_colour(px, py, False)
            time.sleep(0.4)
            # Within 3 s of the hide: the same window.
            again.append(screen.wait_colour(px, py, True, screen.click(cx, cy)))
            time.sleep(0.4)
            screen.click(cx, cy)
            screen.wait_colour(px, py, False)
            time.sleep(3.6)  # hidden 3 s: the window is destroyed

        # The popover shown, the stand-in track playing: its playback button starts it.
        screen.wait_colour(px, py, True, screen.click(cx, cy))
        time.sleep(1)
        screen.click(px - 300 + 28, py - 8 + 124)
        s.wait_report("command", lambda r: r["detail"] == "play-pause", timeout=10)
        time.sleep(2)
        ticking = cpu_share(app.pid, CPU_SECONDS)
        screen.click(cx, cy)
        screen.wait_colour(px, py, False)
        time.sleep(4)
        idle = cpu_share(app.pid, CPU_SECONDS)

        def line(name, values):
            ms = [v * 1000 for v in values]
            print(f"{name:32} median {statistics.median(ms):7.1f} ms  min {min(ms):7.1f}  "
                  f"max {max(ms):7.1f}  ({len(ms)} runs)")
        line("click to popover, first opening", first)
        line("click to popover, reopening", again)
        for name, (own, all_) in (("popover shown and ticking", ticking), ("no popover", idle)):
            print(f"CPU, {name:27} {own:6.2f} % of one core (app), {all_:6.2f} % (app and web "
                  f"processes) over {CPU_SECONDS:.0f} s")
        print(f"{'ticking costs':32} {ticking[0] - idle[0]:6.2f} % (app), "
              f"{ticking[1] - idle[1]:6.2f} % (app and web processes)")
    finally:
        s.close()


if __name__ == "__main__":
    main()
