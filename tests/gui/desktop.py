# SPDX-License-Identifier: GPL-3.0-or-later
"""Helpers for driving the real application in an X session from outside:
X pointer and keys through xdotool, widgets through AT-SPI (pyatspi), the
StatusNotifierItem menu through com.canonical.dbusmenu."""
import subprocess
import threading
import time

import dbus
import pyatspi
from Xlib import X
from Xlib import display as xdisplay


def wait_for(pred, timeout=20.0, step=0.2, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        try:
            v = pred()
        except Exception:  # a widget going away while it is read
            v = None
        if v:
            return v
        time.sleep(step)
    raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def window_titles():
    return subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout


def tray_icon_center(wm_class):
    """The centre of the app's icon window embedded in an XEmbed tray."""
    d = xdisplay.Display()
    root = d.screen().root

    def walk(w, depth):
        try:
            tree = w.query_tree()
        except Exception:
            return None
        for c in tree.children:
            try:
                cls, attrs, g = c.get_wm_class(), c.get_attributes(), c.get_geometry()
            except Exception:
                continue
            if (depth > 0 and cls and wm_class in cls and attrs.map_state == X.IsViewable
                    and g.width <= 64 and g.height <= 64):
                t = c.translate_coords(root, 0, 0)
                return (-t.x + g.width // 2, -t.y + g.height // 2)
            r = walk(c, depth + 1)
            if r:
                return r
        return None

    try:
        return walk(root, 0)
    finally:
        d.close()


def app_accessible(name):
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        a = desk.getChildAtIndex(i)
        if a is not None and a.name == name:
            return a
    return None


def find(acc, role=None, name=None, pred=None):
    if acc is None:
        return None
    if ((role is None or acc.getRoleName() == role) and (name is None or acc.name == name)
            and (pred is None or pred(acc))):
        return acc
    for i in range(acc.childCount):
        r = find(acc.getChildAtIndex(i), role, name, pred)
        if r:
            return r
    return None


def find_all(acc, role=None, out=None):
    out = [] if out is None else out
    if acc is None:
        return out
    if role is None or acc.getRoleName() == role:
        out.append(acc)
    for i in range(acc.childCount):
        find_all(acc.getChildAtIndex(i), role, out)
    return out


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, -1)
    except NotImplementedError:
        return None


def center_of(acc):
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return x + w // 2, y + h // 2


def click_accessible(acc, button=1):
    x, y = center_of(acc)
    xdo("mousemove", x, y, "click", button)


def _holds(menu, name):
    try:
        return any(menu.getChildAtIndex(i).name == name for i in range(menu.childCount))
    except Exception:
        return False


def open_popup_with(action, timeout=4.0, want=None):
    """Runs action() and returns the AT-SPI popup menu that appears (Qt does
    not list popups under the application node); with `want`, the popup that
    holds an entry of that name.

    The event loop is stopped exactly once, by whichever comes first: the
    popup or the time limit. (A helper thread that stopped it again after
    its time ran out would end the next call's loop early, and that call
    would miss its popup.)"""
    found = {}
    lock = threading.Lock()
    done = threading.Event()

    def finish(menu=None):
        with lock:
            if done.is_set():
                return
            if menu is not None:
                found["menu"] = menu
            done.set()
        pyatspi.Registry.stop()

    def on_event(ev):
        if (ev.detail1 == 1 and ev.source.getRoleName() == "popup menu"
                and (want is None or _holds(ev.source, want))):
            finish(ev.source)

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing")

    def run():
        try:
            time.sleep(0.3)
            action()
            done.wait(timeout)
        finally:
            finish()

    threading.Thread(target=run, daemon=True).start()
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_event, "object:state-changed:showing")
    if "menu" not in found:
        raise TimeoutError("no popup menu appeared")
    return found["menu"]


def menu_items(menu):
    out = {}
    for i in range(menu.childCount):
        c = menu.getChildAtIndex(i)
        s = c.getState()
        out[c.name] = dict(acc=c, enabled=s.contains(pyatspi.STATE_ENABLED),
                           checked=s.contains(pyatspi.STATE_CHECKED))
    return out


def dbusmenu_text(label):
    """What a host shows for a dbusmenu label: "_" marks the mnemonic, "__"
    is an underscore."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


class DbusMenu:
    """The tray menu as a StatusNotifierItem host sees it."""

    def __init__(self, service):
        bus = dbus.SessionBus()
        item = bus.get_object(service, "/StatusNotifierItem")
        self.props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        path = self.props.Get("org.kde.StatusNotifierItem", "Menu")
        self.menu = dbus.Interface(bus.get_object(service, path), "com.canonical.dbusmenu")

    def tooltip(self):
        return str(self.props.Get("org.kde.StatusNotifierItem", "ToolTip")[2])

    def layout(self):
        """label → (id, properties); a submenu's entries as 'Parent/Entry'."""
        self.menu.AboutToShow(0)
        _, (_, _, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        out = {}

        def walk(nodes, prefix):
            for node in nodes:
                cid, props, sub = node
                label = dbusmenu_text(str(props.get("label", "")))
                if str(props.get("type", "")) == "separator":
                    continue
                out[prefix + label] = (int(cid), props)
                if sub:
                    self.menu.AboutToShow(int(cid))
                    walk(sub, prefix + label + "/")

        walk(children, "")
        return out

    def click(self, label):
        cid, props = self.layout()[label]
        if not bool(props.get("enabled", True)):
            raise AssertionError(f"{label!r} is disabled")
        self.menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
