#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real larkferry binary under a real StatusNotifierItem host (run by
tray-host-session.sh): xfce4-panel's status tray in an X session, or waybar's
tray in a headless sway session. On a fresh home with no NAS folder:

- the item registers with the host's watcher, by the theme's icon name;
- the host draws the icon in its bar: found in a screenshot of the bar by
  its colour, its picture kept;
- the menu is opened and its entries clicked from outside. Under X:
  xdotool right-clicks the icon, the menu the host draws (from the exported
  com.canonical.dbusmenu) is read through AT-SPI, and xdotool clicks its
  entries at their extents. Under Wayland the host's own menu cannot be
  opened from outside here (sway's seat takes the click, and waybar fetches
  the layout, but no menu appears without an input device), so the menu is
  read and clicked through the dbusmenu interface the host uses;
- "Activity & Status…" opens the window; "Settings/Notify After Moves" is
  stored; "Settings/Monochrome Tray Icon" hands the host the symbolic
  icon's name; "Quit Larkferry" ends the process with status 0."""
import os
import subprocess
import sys
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import DbusMenu, wait_for  # noqa: E402

E2E, MODE, BIN = os.environ["E2E_DIR"], os.environ["E2E_MODE"], os.environ["E2E_BIN"]
ACTIVITY = "Larkferry — Downloads & Activity"
SETTINGS_FILE = os.path.join(os.environ["XDG_CONFIG_HOME"], "Larkferry", "Larkferry.conf")
ATTENTION = (0xE3, 0xA0, 0x08)  # the yellow of the fresh home's icon
BAR_HEIGHT = 40

results = []


def check(name, cond):
    results.append(bool(cond))
    print(("PASS " if cond else "FAIL ") + name, flush=True)
    return cond


# ---------------------------------------------------------------- the screen


def screen_ppm():
    """The whole screen as (width, height, bytes) of 8-bit RGB."""
    if MODE == "wayland":
        data = subprocess.run(["grim", "-t", "ppm", "-"], capture_output=True, check=True).stdout
    else:
        data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, check=True).stdout
    fields, pos = [], 0
    while len(fields) < 4:  # P6, width, height, maximum
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def screenshot(name):
    path = os.path.join(E2E, f"{MODE}-{name}.png")
    if MODE == "wayland":
        subprocess.run(["grim", path], check=False)
    else:
        subprocess.run(["import", "-window", "root", path], check=False)
    return path


def find_colour(rgb, top=0, bottom=BAR_HEIGHT, tolerance=40):
    """The bounding box (x0, y0, x1, y1) of the pixels of colour `rgb` in the
    rows top…bottom, or None."""
    width, height, pixels = screen_ppm()
    box = None
    for y in range(top, min(bottom, height)):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for x in range(width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if abs(r - rgb[0]) + abs(g - rgb[1]) + abs(b - rgb[2]) <= tolerance:
                box = (x, y, x, y) if box is None else (
                    min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    return box


# ---------------------------------------------------------------- the item


def registered_item():
    """The bus name of the application's item as the host's watcher lists it."""
    bus = dbus.SessionBus()
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = dbus.Interface(watcher, "org.freedesktop.DBus.Properties").Get(
        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    for entry in items:
        service = str(entry).split("/", 1)[0]
        try:
            props = dbus.Interface(bus.get_object(service, "/StatusNotifierItem"),
                                   "org.freedesktop.DBus.Properties")
            if str(props.Get("org.kde.StatusNotifierItem", "Title")) == "Larkferry":
                return service
        except dbus.DBusException:
            continue
    return None


def item_property(service, name):
    props = dbus.Interface(dbus.SessionBus().get_object(service, "/StatusNotifierItem"),
                           "org.freedesktop.DBus.Properties")
    return props.Get("org.kde.StatusNotifierItem", name)


# ---------------------------------------------------------------- the host's menu (X)


def host_menu_items(action, want, timeout=5.0):
    """Runs action() and returns {name: accessible} of the menu entries the
    host shows once one named `want` is among them (the host's menu belongs to
    the host, not to the application, and lists its entries as it maps them)."""
    import pyatspi
    found = {}
    done = threading.Event()
    roles = ("menu item", "check menu item", "radio menu item", "menu")

    def on_event(ev):
        try:
            source = ev.source
            if ev.detail1 != 1 or source.getRoleName() not in roles:
                return
            if source.getApplication().name in ("Larkferry", "larkferry"):
                return
            found[source.name] = source
            if source.name == want:
                done.set()
                pyatspi.Registry.stop()
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing")

    failure = []

    def run():
        time.sleep(0.3)
        try:
            action()
        except Exception as error:  # stop the loop below, raise it there
            failure.append(error)
            pyatspi.Registry.stop()
            return
        done.wait(timeout)
        if not done.is_set():
            pyatspi.Registry.stop()

    threading.Thread(target=run, daemon=True).start()
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_event, "object:state-changed:showing")
    if failure:
        raise failure[0]
    if want not in found:
        raise TimeoutError(f"the host's menu did not show {want}")
    time.sleep(0.3)  # the rest of the entries map
    return found


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def centre_of(acc):
    import pyatspi
    from gi.repository import GLib
    # A loaded machine lets the accessibility bus time out now and then.
    for attempt in range(5):
        try:
            x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return x + w // 2, y + h // 2
        except GLib.GError:
            if attempt == 4:
                raise
            time.sleep(0.5)


def enabled(acc):
    import pyatspi
    return acc.getState().contains(pyatspi.STATE_ENABLED)


class XHostMenu:
    """The menu xfce4-panel draws for the item, clicked with xdotool."""

    def __init__(self, icon):
        self.icon = icon

    def open(self, want="Quit Larkferry"):
        for attempt in range(3):
            try:
                return host_menu_items(lambda: xdo("mousemove", *self.icon, "click", 3), want)
            except TimeoutError:
                xdo("key", "Escape")
                time.sleep(0.5)
        raise TimeoutError("the host's menu did not open")

    def entries(self, shot=None):
        items = self.open()
        if shot:
            screenshot(shot)
        out = {name: enabled(acc) for name, acc in items.items()}
        xdo("key", "Escape")
        time.sleep(0.3)
        return out

    def click(self, label):
        parts = label.split("/")
        items = self.open(want=parts[0])
        if len(parts) == 2:
            items = host_menu_items(lambda: xdo("mousemove", *centre_of(items[parts[0]]),
                                                "click", 1), parts[1])
        entry = items[parts[-1]]
        assert enabled(entry), f"{label} is disabled"
        xdo("mousemove", *centre_of(entry), "click", 1)
        time.sleep(0.3)

    def checked(self, label):
        import pyatspi
        parts = label.split("/")
        items = self.open(want=parts[0])
        items = host_menu_items(lambda: xdo("mousemove", *centre_of(items[parts[0]]), "click", 1),
                                parts[1])
        state = items[parts[1]].getState().contains(pyatspi.STATE_CHECKED)
        xdo("key", "Escape")
        xdo("key", "Escape")
        time.sleep(0.3)
        return state


class DbusHostMenu:
    """The menu as the host reads it, through com.canonical.dbusmenu."""

    def __init__(self, service):
        self.menu = DbusMenu(service)

    def entries(self, shot=None):
        return {k: bool(p.get("enabled", True)) for k, (_, p) in self.menu.layout().items()}

    def click(self, label):
        self.menu.click(label)
        time.sleep(0.3)

    def checked(self, label):
        return int(self.menu.layout()[label][1].get("toggle-state", 0)) == 1


def window_titles():
    if MODE == "wayland":
        return subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout
    return subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout


# ---------------------------------------------------------------- the run

app = None
try:
    started = time.time()
    app = subprocess.Popen([BIN], stdout=open(os.path.join(E2E, "app.out"), "a"),
                           stderr=subprocess.STDOUT)
    service = wait_for(registered_item, timeout=20, what="the item registered with the host")
    check(f"{MODE}: the item registered with the host's watcher "
          f"({time.time() - started:.1f} s from launch)", True)
    check(f"{MODE}: the icon goes by the theme's name",
          wait_for(lambda: str(item_property(service, "IconName")) == "larkferry-attention",
                   what="IconName larkferry-attention"))

    box = wait_for(lambda: find_colour(ATTENTION), timeout=10, what="the icon in the bar")
    width, height = box[2] - box[0] + 1, box[3] - box[1] + 1
    check(f"{MODE}: the host draws the yellow icon in its bar ({width}×{height} px at "
          f"{box[0]},{box[1]})", 8 <= width <= 48 and 8 <= height <= 48)
    icon = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    screenshot("bar")

    if MODE == "wayland":
        # The pointer through sway's own seat: the host takes the click.
        subprocess.run(["swaymsg", "seat", "-", "cursor", "set", *map(str, icon)],
                       capture_output=True)
        subprocess.run(["swaymsg", "seat", "-", "cursor", "press", "button3"], capture_output=True)
        subprocess.run(["swaymsg", "seat", "-", "cursor", "release", "button3"],
                       capture_output=True)
        menu = DbusHostMenu(service)
    else:
        menu = XHostMenu(icon)

    entries = wait_for(lambda: (lambda e: e if e.get("Quit Larkferry") else None)(
        menu.entries(shot="menu")), timeout=30, what="the model to finish starting")
    for label in ("Automatic Transfers", "Move Downloads Now…", "Open Local Downloads",
                  "Open NAS Downloads", "Settings", "Activity & Status…", "Quit Larkferry"):
        check(f"{MODE}: the host's menu has {label}", label in entries)
    check(f"{MODE}: Open NAS Downloads is disabled without a NAS folder",
          not entries.get("Open NAS Downloads", True))

    menu.click("Activity & Status…")
    check(f"{MODE}: Activity & Status… opens the window",
          wait_for(lambda: ACTIVITY in window_titles(), what="the activity window"))
    screenshot("activity")

    menu.click("Settings/Notify After Moves")
    check(f"{MODE}: Settings/Notify After Moves is checked after its click",
          wait_for(lambda: menu.checked("Settings/Notify After Moves"), what="checked"))

    # Monochrome: the symbolic icon by its name, which the host tints.
    menu.click("Settings/Monochrome Tray Icon")
    check(f"{MODE}: Monochrome Tray Icon gives the host the symbolic icon's name",
          wait_for(lambda: str(item_property(service, "IconName")) ==
                   "larkferry-attention-symbolic", what="IconName larkferry-attention-symbolic"))
    time.sleep(0.5)
    screenshot("bar-monochrome")

    quitting = time.time()
    menu.click("Quit Larkferry")
    try:
        rc = app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        rc = None
    check(f"{MODE}: Quit Larkferry exits 0 ({time.time() - quitting:.1f} s)", rc == 0)
    check(f"{MODE}: the setting is stored",
          os.path.exists(SETTINGS_FILE) and "NotifyMovedItems=true" in open(SETTINGS_FILE).read())
except Exception as error:  # a step that timed out fails the run, with a picture
    check(f"no step failed ({type(error).__name__}: {error})", False)
    screenshot("failure")
finally:
    if app is not None and app.poll() is None:
        app.kill()

print(f"{sum(results)} passed, {len(results) - sum(results)} failed", flush=True)
sys.exit(0 if results and all(results) else 1)
