"""Reads the application's live menus through the accessibility bus (at-spi), or activates
one of their entries: a11y.py dump | a11y.py activate LABEL.

It runs as its own process under the session bus of one test run, since the at-spi client
library binds to the first bus it finds for the life of the process. The dump is one JSON
object: "bar", the menu bar's menus with their entries, and "popups", the open popup menus,
each entry as {"name", "sensitive", "checked", "selected", "entries"} ("checked" for check
entries, "selected" only while the entry is selected, "entries" only for submenus)."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MENU_ROLES = {Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM, Atspi.Role.RADIO_MENU_ITEM,
              Atspi.Role.MENU, Atspi.Role.SEPARATOR}


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "orvo-desktop":
            app.clear_cache()
            return app
    return None


def entry(acc):
    states = acc.get_state_set()
    role = acc.get_role()
    out = {"name": acc.get_name(), "sensitive": states.contains(Atspi.StateType.SENSITIVE)}
    if states.contains(Atspi.StateType.SELECTED):
        out["selected"] = True
    if role == Atspi.Role.SEPARATOR:
        out = {"name": "---"}
    elif role == Atspi.Role.CHECK_MENU_ITEM:
        out["checked"] = states.contains(Atspi.StateType.CHECKED)
    if role == Atspi.Role.MENU:
        out["entries"] = entries(acc)
    return out


def entries(acc):
    out = []
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None and child.get_role() in MENU_ROLES:
            out.append(entry(child))
    return out


def find(acc, role, depth=0):
    if acc is None or depth > 6:
        return []
    if acc.get_role() == role:
        return [acc]
    if acc.get_role() in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.MENU):
        return []
    found = []
    for i in range(acc.get_child_count()):
        found += find(acc.get_child_at_index(i), role, depth + 1)
    return found


def dump():
    app = application()
    if app is None:
        return {"bar": None, "popups": []}
    bars = find(app, Atspi.Role.MENU_BAR)
    bar = entries(bars[0]) if bars else None
    popups = []
    for i in range(app.get_child_count()):
        top = app.get_child_at_index(i)
        if top is None or top.get_role() == Atspi.Role.FRAME:
            continue
        for menu in find(top, Atspi.Role.MENU):
            if menu.get_state_set().contains(Atspi.StateType.SHOWING):
                popups.append(entries(menu))
    return {"bar": bar, "popups": popups}


def activate(label):
    app = application()
    for bar in find(app, Atspi.Role.MENU_BAR) if app else []:
        for menu in range(bar.get_child_count()):
            m = bar.get_child_at_index(menu)
            for i in range(m.get_child_count()):
                item = m.get_child_at_index(i)
                if item.get_name() == label:
                    return item.get_action_iface().do_action(0)
    return False


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        print(json.dumps(dump()))
    elif sys.argv[1] == "activate":
        print(json.dumps(bool(activate(sys.argv[2]))))
