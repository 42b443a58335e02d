"""Asks the window manager for a window's state as a pager or a title-bar button does, or
prints the sizes of the icons a window gives it.

    xwm.py maximize <window>     _NET_WM_STATE add maximized (both directions)
    xwm.py iconify <window>      WM_CHANGE_STATE to IconicState
    xwm.py barrier <window>      returns once the window manager has handled every request
                                 sent before (it maps a window of ours in turn)
    xwm.py icon-sizes <window>   one "WIDTHxHEIGHT" line per icon in _NET_WM_ICON
"""
import select
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
command, win = sys.argv[1], d.create_resource_object("window", int(sys.argv[2]))
root = d.screen().root
mask = X.SubstructureRedirectMask | X.SubstructureNotifyMask


def ask(client_type, data):
    ev = event.ClientMessage(window=win, client_type=d.intern_atom(client_type), data=(32, data))
    root.send_event(ev, event_mask=mask)
    d.flush()


if command == "maximize":
    ask("_NET_WM_STATE", [1, d.intern_atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                          d.intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1, 0])
elif command == "iconify":
    ask("WM_CHANGE_STATE", [3, 0, 0, 0, 0])  # IconicState
elif command == "barrier":
    # A window of our own, mapped: the window manager takes the map request after every
    # request sent before it, and only then is the window mapped.
    probe = root.create_window(0, 0, 10, 10, 0, X.CopyFromParent,
                               event_mask=X.StructureNotifyMask)
    probe.map()
    d.flush()
    deadline = time.monotonic() + 30
    while True:
        while d.pending_events():
            if d.next_event().type == X.MapNotify:
                probe.destroy()
                d.sync()
                sys.exit(0)
        left = deadline - time.monotonic()
        if left <= 0:
            sys.exit("the window manager did not map the window")
        select.select([d], [], [], left)
elif command == "icon-sizes":
    prop = win.get_full_property(d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    values = list(prop.value) if prop else []
    i = 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        print(f"{width}x{height}")
        i += 2 + width * height
else:
    sys.exit(f"unknown command {command}")
d.close()
