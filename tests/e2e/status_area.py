"""A real status area for the tray tests: the desktop's panel, whose status tray plugin is the
watcher and the host of status-area items, started on the session's bus and display with
a copy of the default panel configuration. Also reads the icon off the screen and drives
the item and its exported menu over the bus."""

import os
import shutil
import struct
import subprocess
import time
import zlib

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import HERE, PYTHON, wait_for  # noqa: E402

DEFAULT_PANEL = "/etc/xdg/xfce4/panel/default.xml"
WATCHER = "org.kde.StatusNotifierWatcher"
PANEL_HEIGHT = 26  # the default configuration's top panel, in logical pixels
# The panel's snap positions: along the whole top edge, or along the whole bottom edge.
EDGES = {"top": "p=6;x=0;y=0", "bottom": "p=8;x=0;y=0"}


def panel_config(edge):
    """The default configuration with its first panel (the status tray's) on `edge` and
    without the second, a dock that hides itself at the bottom."""
    with open(DEFAULT_PANEL) as f:
        xml = f.read()
    xml = xml.replace('<value type="int" value="2"/>\n', "", 1)
    xml = xml.replace('value="p=6;x=0;y=0"', f'value="{EDGES[edge]}"', 1)
    return xml


class StatusArea:
    """The panel on the session's display. `edge` puts it at the top or the bottom of the
    screen; at `scale` 2 the session's programs (the panel and the application) draw at
    GDK_SCALE=2, and every size on the screen doubles."""

    def __init__(self, session, edge="top", scale=1):
        self.s = session
        self.edge = edge
        self.scale = scale
        self.height = PANEL_HEIGHT * scale  # physical pixels
        if scale != 1:
            session.env["GDK_SCALE"] = str(scale)
        xml = os.path.join(session.dir, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(xml, exist_ok=True)
        with open(os.path.join(xml, "xfce4-panel.xml"), "w") as f:
            f.write(panel_config(edge))
        self.bus = Gio.DBusConnection.new_for_address_sync(
            session.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.panel = None

    def start(self):
        log = open(os.path.join(self.s.dir, "panel.log"), "w")
        self.panel = subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=self.s.env,
                                      stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.s.procs.append(self.panel)
        wait_for(lambda: self.has_owner(WATCHER), 30, what="the status area's watcher")

    def call(self, name, path, iface, method, args=None, reply=None, timeout=10000):
        return self.bus.call_sync(name, path, iface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, timeout, None).unpack()

    def has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]

    def items(self):
        """The items the watcher holds, as their service texts."""
        if not self.has_owner(WATCHER):
            return []
        return self.call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                         "Get", GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                         "(v)")[0]

    def item_name(self):
        items = wait_for(self.items, 30, what="the icon to register")
        return items[0].split("/", 1)[0]

    def item_property(self, name):
        return self.call(self.item_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                         "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                         "(v)")[0]

    def menu(self):
        """The exported menu's entries as (id, label, type) in order."""
        path = self.item_property("Menu")
        _, layout = self.call(self.item_name(), path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            cid, props, _ = child
            entries.append((cid, props.get("label"), props.get("type", "standard")))
        return entries

    def activate_menu(self, label):
        path = self.item_property("Menu")
        cid = next(c for c, l, _ in self.menu() if l == label)
        self.call(self.item_name(), path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)))

    # ---- the screen

    def panel_top(self):
        """The first row of the screen the panel takes."""
        if self.edge == "top":
            return 0
        return self.s.screen_size()[1] - self.height

    def top_rows(self):
        """The panel's rows of the screen as lists of (r, g, b)."""
        path = os.path.join(self.s.dir, "screen.png")
        subprocess.run([PYTHON, os.path.join(HERE, "xshot.py"), path], check=True)
        return read_png_rows(path, self.height, self.panel_top())

    def drawn_rows(self, timeout=20):
        """The panel's rows once the panel has finished drawing them: two reads a moment
        apart that agree."""
        last = [self.top_rows()]

        def settled():
            time.sleep(0.2)
            now = self.top_rows()
            same = now == last[0]
            last[0] = now
            return same
        wait_for(settled, timeout, interval=0, what="the panel to finish drawing")
        return last[0]

    def icon_box(self, before, now=None):
        """The bounding box (x0, y0, x1, y1), in screen pixels, of white pixels in the panel
        that were not white in `before`, or None. The status tray sits left of the clock,
        whose digits may change meanwhile: only the leftmost icon-sized run counts."""
        now = now or self.top_rows()
        points = [(x, y) for y, (row, old) in enumerate(zip(now, before))
                  for x, (px, was) in enumerate(zip(row, old))
                  if min(px) >= 0xF0 and min(was) < 0xF0]
        if not points:
            return None
        left = min(x for x, _ in points)
        points = [(x, y) for x, y in points if x <= left + self.height]
        if len(points) < 20:
            return None
        top = self.panel_top()
        return (left, top + min(y for _, y in points), max(x for x, _ in points),
                top + max(y for _, y in points))


def read_png_rows(path, rows_wanted, first=0):
    with open(path, "rb") as f:
        data = f.read()
    pos, idat = 8, b""
    while pos < len(data):
        n = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            width = struct.unpack(">I", body[:4])[0]
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    out = []
    for y in range(first, first + rows_wanted):
        line = raw[y * stride + 1:(y + 1) * stride]  # xshot writes unfiltered RGB rows
        out.append([tuple(line[x * 3:x * 3 + 3]) for x in range(width)])
    return out
