"""Exits 0 when another client holds a passive grab of every named key (without modifiers)
on the root window, 1 otherwise. The server is grabbed while asking, so that the probe's own
short grab can never make a grab of the application's fail."""
import sys

from Xlib import X, XK, display, error

XK.load_keysym_group("xf86")
d = display.Display()
root = d.screen().root
held = True
d.grab_server()
try:
    for name in sys.argv[1:]:
        # python-xlib spells the XF86 names with an underscore after the prefix.
        keysym = XK.string_to_keysym(name) or XK.string_to_keysym(name.replace("XF86", "XF86_", 1))
        keycode = d.keysym_to_keycode(keysym)
        if keycode == 0:
            sys.exit(f"{name} is not on this keyboard")
        refused = error.CatchError(error.BadAccess)
        root.grab_key(keycode, 0, False, X.GrabModeAsync, X.GrabModeAsync, onerror=refused)
        d.sync()
        if refused.get_error() is None:
            root.ungrab_key(keycode, 0)
            held = False
            break
finally:
    d.ungrab_server()
    d.sync()
    d.close()
sys.exit(0 if held else 1)
