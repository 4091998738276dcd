#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real larkferry binary in a real X session (run by run-session.sh), on
the real GVFS/SMB share: launch on a fresh home, choose the NAS folder, Move
Now, add a rule in the Rules window, save a new wait, unmount the share (red)
and reconnect, a second launch, SIGTERM during a pass (the item in hand
stops), Pause and Resume, Quit during a copy ("Stop and Quit"), Quit.
Screenshots of every
state go to E2E_DIR.

usage: larkferry_e2e.py LARKFERRY_BINARY"""
import base64
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import *  # noqa: E402,F401,F403

BIN = sys.argv[1]
E2E, MODE = os.environ["E2E_DIR"], os.environ["E2E_MODE"]
HOME = os.environ["HOME"]
SHARES = os.environ["LARKFERRY_TEST_SHARES_SCRIPT"]
SMB_DIR = os.environ["LARKFERRY_TEST_SMB_DIR"]
SERVER_DIR = os.environ["LARKFERRY_TEST_SMB_SERVER_DIR"]
ACTIVITY = "Larkferry — Downloads & Activity"
TIMING = "Larkferry — Transfer Timing"
CHOOSER = "Choose your NAS Downloads folder"
SETTINGS_FILE = os.path.join(os.environ["XDG_CONFIG_HOME"], "Larkferry", "Larkferry.conf")
UPDATES = "Larkferry Updates"
RULES = "Larkferry — Rules"
RULES_FILE = os.path.join(os.environ["XDG_CONFIG_HOME"], "Larkferry", "rules.json")

results = []
shot_number = [0]


def check(name, cond):
    results.append(bool(cond))
    print(("PASS " if cond else "FAIL ") + name, flush=True)
    return cond


def shot(name):
    shot_number[0] += 1
    path = os.path.join(E2E, f"{shot_number[0]:02d}-{MODE}-{name}.png")
    screenshot(path)
    return path


def app():
    return app_accessible("Larkferry") or app_accessible("larkferry")


def frame(title):
    """A top-level window of the application by its title (a plain widget
    window is a "filler" to AT-SPI, a dialog a "dialog")."""
    a = app()
    for i in range(a.childCount if a else 0):
        child = a.getChildAtIndex(i)
        if child is not None and child.name == title:
            return child
    return None


def chooser_shown():
    """The folder chooser while it is on screen (the application keeps one
    chooser for its life, hidden between uses)."""
    chooser = frame(CHOOSER) or find(app(), None, CHOOSER)
    return chooser if chooser is not None and showing(chooser) else None


def launch(**environment):
    return subprocess.Popen([BIN], stdout=open(os.path.join(E2E, "app.out"), "a"),
                            stderr=subprocess.STDOUT, env=dict(os.environ, **environment))


def quit_from_menu(process, menu, what):
    wait_for(lambda: menu.entries()["Quit Larkferry"]["enabled"], what="Quit enabled")
    started = time.time()
    menu.click("Quit Larkferry")
    try:
        rc = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        rc = None
    check(f"{what}: exits 0 within seconds ({time.time() - started:.1f} s)", rc == 0)


def relaunch(menu, needs_user=False, **environment):
    """A new application, and its menu (`menu`: the last one's). Without a
    tray the window opens by itself only when there is something to do
    (`needs_user`); otherwise it stays closed, and a second launch (as from
    the desktop's menu) shows it."""
    process = launch(**environment)
    if MODE == "sni":
        return process, SniMenu(seen=menu.registrations)
    if MODE == "none":
        wait_for(lambda: app() is not None, what="the application on the accessibility bus")
        time.sleep(3)  # the model has started and read the status
        opened = ACTIVITY in window_titles()
        check("no tray: the window opens by itself when there is something to do"
              if needs_user else "no tray: a start with nothing to do opens no window",
              opened == needs_user)
        if not opened:
            subprocess.run([BIN], capture_output=True, timeout=20)
            wait_for(lambda: ACTIVITY in window_titles(), what="window shown by a second launch")
        return process, WindowMenu()
    return process, XembedMenu()


# ---------------------------------------------------------------- the menu, three ways


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def settled_center(acc):
    """The centre of `acc` once two readings 0.1 s apart agree: a popup may
    still be moving into place when it first reports itself showing."""
    last = None
    for _ in range(10):
        here = center_of(acc)
        if here == last:
            break
        last = here
        time.sleep(0.1)
    return last


def click_menu_entry(menu, entry):
    """Clicks an entry; a click that a just-opened menu let pass is repeated."""
    time.sleep(0.3)
    for attempt in range(3):
        x, y = settled_center(entry["acc"])
        xdo("mousemove", x, y, "click", 1)
        try:
            wait_for(lambda: not showing(menu), timeout=2, step=0.1, what="menu closed")
            return
        except TimeoutError:
            pass
    raise TimeoutError("the menu entry did not take the click")


class PopupMenu:
    """A menu Qt draws as a popup, read and clicked through AT-SPI; a
    subclass opens it (`_open`) and says how often a click may start over."""

    attempts = 3

    def _open(self):
        raise NotImplementedError

    def _path(self, label):
        menu = self._open()
        parts = label.split("/")
        for i, part in enumerate(parts[:-1]):
            entry = wait_for(lambda: menu_items(menu).get(part), what=part)
            menu = open_popup_with(lambda: click_accessible(entry["acc"]), want=parts[i + 1])
        return menu, parts[-1]

    def entries(self, shot_name=None):
        for attempt in range(3):
            try:
                return self._entries(shot_name)
            except TimeoutError:
                xdo("key", "Escape")
                xdo("key", "Escape")
                time.sleep(0.5)
        raise TimeoutError("the menu did not open")

    def _entries(self, shot_name=None):
        menu = self._open()
        items = dict(menu_items(menu))
        if "Settings" in items:
            settings = items["Settings"]
            sub = open_popup_with(lambda: click_accessible(settings["acc"]),
                                  want="Choose NAS Folder…")
            for k, v in menu_items(sub).items():
                items["Settings/" + k] = v
        if shot_name:  # last: taking the picture may end the menu's grab
            shot(shot_name)
        xdo("key", "Escape")
        xdo("key", "Escape")
        time.sleep(0.3)
        return {k: dict(enabled=v["enabled"], checked=v["checked"]) for k, v in items.items()}

    def click(self, label):
        for attempt in range(self.attempts):
            try:
                menu, last = self._path(label)
                break
            except TimeoutError as e:  # a submenu whose showing event went by: try again
                print(f"note: {label}: {e} (attempt {attempt + 1})", flush=True)
                shot(f"retry-{attempt + 1}")
                xdo("key", "Escape")
                xdo("key", "Escape")
                time.sleep(0.5)
        else:
            raise TimeoutError(f"no menu for {label}")
        entry = wait_for(lambda: menu_items(menu).get(last), what=last)
        assert entry["enabled"], f"{label} is disabled"
        click_menu_entry(menu, entry)


class XembedMenu(PopupMenu):
    def __init__(self):
        self.icon = wait_for(lambda: tray_icon_center("larkferry"), what="tray icon")

    def _open(self):
        cx, cy = self.icon
        return open_popup_with(lambda: xdo("mousemove", cx, cy, "click", 1), want="Quit Larkferry")

    def status_line(self):
        items = self.entries()
        names = list(items)
        return names[1] if len(names) > 1 else ""


class SniMenu:
    def __init__(self, seen=0):
        def registered():
            log = open(os.path.join(E2E, "sni.log")).read() if os.path.exists(
                os.path.join(E2E, "sni.log")) else ""
            return [line.split()[-1].strip('"') for line in log.splitlines()
                    if "RegisterStatusNotifierItem" in line]
        items = wait_for(lambda: (lambda r: r if len(r) > seen else None)(registered()),
                         what="StatusNotifierItem registration")
        self.registrations = len(items)
        self.menu = DbusMenu(items[-1])

    def entries(self, shot_name=None):
        if shot_name:
            # A host draws the menu itself; the picture is the window's.
            pass
        return {k: dict(enabled=bool(p.get("enabled", True)),
                        checked=int(p.get("toggle-state", 0)) == 1)
                for k, (_, p) in self.menu.layout().items() if bool(p.get("visible", True))}

    def click(self, label):
        self.menu.click(label)
        time.sleep(0.3)

    def status_line(self):
        """The status line as the host shows it from the exported label."""
        names = list(self.menu.layout())
        return names[1] if len(names) > 1 else ""


class WindowMenu(PopupMenu):
    """No tray: the activity window's menu bar holds the same commands."""

    attempts = 5

    def _open(self):
        window = wait_for(lambda: frame(ACTIVITY), what="activity window")
        bar_entry = wait_for(lambda: find(find(window, "menu bar"), "menu item", "Larkferry"),
                             what="menu bar entry")
        return open_popup_with(lambda: click_accessible(bar_entry), want="Quit Larkferry")

    def status_line(self):
        return label_text("statusLabel")


def mnemonics_unique(items):
    """Every command of one menu with exactly one mnemonic, none shared:
    (ok, what is wrong). `items` maps an entry to its mnemonic letter ('' for
    none); the text lines (title, status, count) are disabled and left out."""
    letters = {}
    for name, letter in items.items():
        if not letter:
            return False, f"{name!r} has no mnemonic"
        if letter.lower() in letters:
            return False, f"{name!r} and {letters[letter.lower()]!r} share {letter!r}"
        letters[letter.lower()] = name
    return True, ""


def atspi_mnemonic(acc):
    """The mnemonic Qt gives an entry over AT-SPI: its key binding "<Alt>x"
    (or "x"), the letter alone."""
    try:
        action = acc.queryAction()
        binding = action.getKeyBinding(0) if action.nActions else ""
    except NotImplementedError:
        binding = ""
    first = binding.split(";")[0]
    return first.split(">")[-1].split("+")[-1] if first else ""


def menu_mnemonics(menu, skip=()):
    return {name: atspi_mnemonic(v["acc"]) for name, v in menu_items(menu).items()
            if name and name not in skip and v["enabled"]}


def text_line(name, index):
    """The menu's text lines (title, status, count) come before its first
    command; they are disabled and carry no mnemonic."""
    return index < 3 and name != "Automatic Transfers"


def mnemonic_menus(menu):
    """Each menu's mnemonics as the user's tools read them: over AT-SPI for
    Qt's own menus, from the exported labels for a StatusNotifierItem host."""
    groups = {}
    if isinstance(menu, SniMenu):
        seen_command = False
        for key, (_, props) in menu.menu.layout().items():
            seen_command = seen_command or key == "Automatic Transfers"
            if not seen_command:
                continue
            raw = str(props.get("label", ""))
            marks = [raw[i + 1] for i in range(len(raw) - 1)
                     if raw[i] == "_" and raw[i + 1] != "_" and (i == 0 or raw[i - 1] != "_")]
            parent = key.rsplit("/", 1)[0] if "/" in key else ""
            groups.setdefault(parent, {})[key] = marks[0] if len(marks) == 1 else ""
    else:
        for attempt in range(3):
            try:
                top = menu._open()
                items = menu_items(top)
                groups[""] = {k: atspi_mnemonic(v["acc"]) for i, (k, v) in enumerate(items.items())
                              if k and not (isinstance(menu, XembedMenu) and text_line(k, i))}
                sub = open_popup_with(lambda: click_accessible(items["Settings"]["acc"]),
                                      want="Choose NAS Folder…")
                groups["Settings"] = {k: atspi_mnemonic(v["acc"])
                                      for k, v in menu_items(sub).items() if k}
                shot("menu-mnemonics")
                break
            except TimeoutError:
                pass
            finally:
                xdo("key", "Escape")
                xdo("key", "Escape")
                time.sleep(0.3)
    for parent, items in groups.items():
        ok, why = mnemonics_unique(items)
        check(f"mnemonics: every entry of the {parent or 'top'} menu has its own "
              f"({''.join(sorted(items.values()))}) {why}", ok and len(items) >= 3)


def narrow_window():
    """The activity window made as narrow as it goes: the long place loses
    its middle, not its ends; wide again, it is whole."""
    window = show_activity(menu)
    ids = subprocess.run(["xdotool", "search", "--name", ACTIVITY], capture_output=True,
                         text=True).stdout.split()
    def folder_label():
        return next((a for a in find_all(frame(ACTIVITY)) if a.description == place), None)
    subprocess.run(["xdotool", "windowsize", ids[-1], "200", "600"])
    shown = wait_for(lambda: (lambda a: a.name if a is not None and "…" in a.name else None)(
        folder_label()), what="the elided place")
    check(f"narrow window: the place loses its middle ({shown})",
          shown.startswith("smb://127.0.0.1") and shown.endswith("family") and len(shown) < len(place))
    window_shot(ACTIVITY, "activity-narrow")
    subprocess.run(["xdotool", "windowsize", ids[-1], "740", "570"])
    check("wide again: the place is whole",
          wait_for(lambda: (lambda a: a is not None and a.name == place)(folder_label()),
                   what="the whole place"))


def window_shot(title, name):
    """The window alone, as a software centre shows it."""
    shot_number[0] += 1
    path = os.path.join(E2E, f"{shot_number[0]:02d}-{MODE}-{name}.png")
    ids = subprocess.run(["xdotool", "search", "--name", title], capture_output=True,
                         text=True).stdout.split()
    if ids:
        subprocess.run(["import", "-window", ids[-1], path], capture_output=True)
    return path


# ---------------------------------------------------------------- the activity window


def window_labels():
    window = frame(ACTIVITY)
    return [a.name for a in find_all(window) if a.name] if window else []


def indicator():
    for name in window_labels():
        if name.startswith("Indicator: "):
            return name
    return ""


def label_text(kind):
    labels = window_labels()
    if kind == "statusLabel":
        # The line under "More room on your computer."
        i = labels.index("More room on your computer.") if "More room on your computer." in labels else -1
        return labels[i + 1] if i >= 0 and i + 1 < len(labels) else ""
    return ""


def log_text():
    window = frame(ACTIVITY)
    area = find(window, None, "Activity log")
    return text_of(area) or "" if area else ""


def click_for(menu, label, effect, what, timeout=10.0):
    """Clicks a menu entry and returns what `effect` finds once the click has
    taken. A click that fired nothing (the menu closed under the pointer
    without triggering its entry) is made again, up to three times."""
    for attempt in range(3):
        menu.click(label)
        try:
            return wait_for(effect, timeout=timeout, what=what)
        except TimeoutError:
            if attempt == 2:
                raise
            print(f"note: {label} brought no {what}; clicking it again", flush=True)


def show_activity(menu):
    if frame(ACTIVITY) and find(frame(ACTIVITY), pred=lambda a: True):
        return frame(ACTIVITY)
    return click_for(menu, "Activity & Status…", lambda: frame(ACTIVITY), "activity window")


def press_button(window, name):
    button = wait_for(lambda: find(window, "push button", name), what=f"button {name}")
    click_accessible(button)


def fixture_smbd():
    """The pids of this fixture's smbd processes (the server and its children),
    by the configuration file only they were started with."""
    conf = "--configfile=" + os.path.join(os.path.dirname(SERVER_DIR), "smb.conf")
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if words and os.path.basename(words[0]) == "smbd" and conf in words:
                pids.append(int(entry))
    return pids


def chooser_with_the_server_frozen():
    """The server stopped (SIGSTOP): the menu still opens and the folder
    chooser still shows, since nothing on the main thread waits on the share."""
    # No pass may start meanwhile (a pass would rightly hold the chooser back):
    # the checks that go on are status reads, which wait on the worker alone.
    menu.click("Automatic Transfers")
    check("frozen share: automatic transfers off first",
          wait_for(lambda: not menu.entries()["Automatic Transfers"]["checked"], what="unchecked"))
    frozen = fixture_smbd()
    check("frozen share: the fixture's smbd found", frozen)
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    try:
        started = time.time()
        click_for(menu, "Settings/Choose NAS Folder…", chooser_shown, "folder chooser", timeout=15)
        check(f"frozen share: the chooser shows ({time.time() - started:.1f} s from the click, "
              "the menu's reading over AT-SPI included)", True)
        shot("chooser-frozen")
        xdo("key", "Escape")
        check("frozen share: Escape closes the chooser",
              wait_for(lambda: not chooser_shown(), timeout=15, what="chooser closed"))
        started = time.time()
        menu.entries()
        check(f"frozen share: the menu opens again ({time.time() - started:.1f} s)", True)
    finally:
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
    menu.click("Automatic Transfers")
    check("frozen share: automatic transfers on again",
          wait_for(lambda: menu.entries()["Automatic Transfers"]["checked"], what="checked"))


def unmount_and_reconnect():
    entries = menu.entries()
    if entries["Settings/Automatically Reconnect NAS"]["checked"]:
        menu.click("Settings/Automatically Reconnect NAS")
    subprocess.run(["bash", SHARES, "smb-unmount"], check=True, capture_output=True)
    check("unmounted: red drive",
          wait_for(lambda: "disconnected" in indicator(), timeout=40, what="red"))
    shot("activity-disconnected")
    state = menu.entries(shot_name="menu-disconnected")
    check("unmounted: Reconnect NAS enabled", state["Reconnect NAS"]["enabled"])
    check("unmounted: Open NAS Downloads disabled", not state["Open NAS Downloads"]["enabled"])
    menu.click("Settings/Automatically Reconnect NAS")  # on again: a reconnect at once
    check("reconnect: green again",
          wait_for(lambda: "connected" in indicator() and "dis" not in indicator(), timeout=90, what="green again"))
    check("reconnect: logged", "Reconnected to the NAS." in log_text())
    shot("activity-reconnected")
    # The notification daemon heard of it once, by the application's name,
    # and the notification was closed when the share came back.
    notified = wait_for(lambda: (lambda lines: lines if any(" CloseNotification " in l for l in lines)
                                 else None)(notify_log()), timeout=20, what="CloseNotification")
    unavailable = [l for l in notified if " Notify " in l and '"NAS unavailable"' in l]
    check("notifications: one \"NAS unavailable\"", len(unavailable) == 1)
    check("notifications: with the application's icon and desktop entry",
          unavailable and '"larkferry" "NAS unavailable"' in unavailable[0]
          and '"desktop-entry": "larkferry"' in unavailable[0])
    check("notifications: closed once the share is back",
          any(" CloseNotification " in l for l in notified))


def notify_log():
    try:
        with open(os.path.join(E2E, "notify.log")) as log:
            return log.read().splitlines()
    except OSError:
        return []



# ---------------------------------------------------------------- the rules


def rules_window():
    """Settings → Rules… from the tray menu: a rule added with the keyboard
    lands in the rules file and in the window as AT-SPI reads it, with the
    item of Downloads it takes; Move Now then moves that item into the new
    subfolder on the share."""
    iso = os.path.join(downloads, "ubuntu.iso")
    with open(iso, "wb") as f:
        f.write(os.urandom(100_000))
    os.utime(iso, (old, old))
    window = click_for(menu, "Settings/Rules…", lambda: frame(RULES), "rules window")
    check("rules: the window says there are no rules",
          wait_for(lambda: any(a.name.startswith("No rules: everything moves to the NAS folder")
                               for a in find_all(frame(RULES)) if a.name), what="no rules"))
    press_button(window, "Add…")
    dialog = wait_for(lambda: frame("Larkferry — Add Rule") or find(app(), None, "Larkferry — Add Rule"),
                      what="the rule dialog")
    time.sleep(0.3)
    xdo("type", "--delay", "5", "*.iso")
    check("rules: the dialog shows what the pattern matches now",
          wait_for(lambda: find(dialog, None, "Matches now: ubuntu.iso."), what="match preview"))
    xdo("key", "alt+s")  # the subfolder action, by its mnemonic; its field takes the keys
    wait_for(lambda: (lambda field: field is not None and field.getState().contains(
        pyatspi.STATE_FOCUSED))(find(dialog, None, "Subfolder of the NAS folder")),
        what="the subfolder field focused")
    xdo("type", "--delay", "5", "ISOs")
    shot("rules-add-rule")
    xdo("key", "Return")
    check("rules: the rule is in the rules file",
          wait_for(lambda: os.path.exists(RULES_FILE) and json.load(open(RULES_FILE)) == {
              "rules": [{"pattern": "*.iso", "action": "moveToSubfolder", "subfolder": "ISOs"}]},
              what="rules.json"))
    row = wait_for(lambda: (lambda names: names if "Moves to NAS/ISOs" in names else None)(
        [a.name for a in find_all(frame(RULES)) if a.name]), what="the rule's row")
    check("rules: the window shows the rule and the item it takes",
          {"1", "*.iso", "Moves to NAS/ISOs", "ubuntu.iso"} <= set(row) or print(row))
    check("rules: the list is named for assistive technologies",
          find(frame(RULES), None, "Rules") is not None)
    shot("rules-window")
    press_button(frame(RULES), "Close")
    wait_for(lambda: RULES not in window_titles(), what="rules window closed")
    check("rules: the saved rules are logged", wait_for(lambda: "Rules saved." in log_text(),
                                                        what="Rules saved."))
    confirm = click_for(menu, "Move Downloads Now…",
                        lambda: find(app(), "push button", "Move Downloads Now"), "confirmation")
    click_accessible(confirm)
    on_server = os.path.join(SERVER_DIR, subfolder, "ISOs", "ubuntu.iso")
    check("rules: Move Now moves the item into the new subfolder on the share",
          wait_for(lambda: os.path.exists(on_server) and os.path.getsize(on_server) == 100_000,
                   timeout=60, what="ISOs/ubuntu.iso on the server"))
    check("rules: its local copy is gone",
          wait_for(lambda: not os.path.exists(iso), timeout=30, what="local copy removed"))


# ---------------------------------------------------------------- updates


def serve_feed(version):
    """An update feed on 127.0.0.1 offering `version`; returns its URL."""
    feed = json.dumps({"releases": [{"version": version, "url": f"larkferry-{version}.tar.gz",
                                     "length": 1000, "ed25519": base64.b64encode(bytes(64)).decode()}]}).encode()

    class Feed(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(feed)))
            self.end_headers()
            self.wfile.write(feed)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Feed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}/feed.json"


def update_labels():
    window = frame(UPDATES)
    return [a.name for a in find_all(window) if a.name] if window else []


# ---------------------------------------------------------------- the run


# Long, as a folder a few levels down is: a narrow window elides it.
subfolder = f"gui-{MODE}-{os.getpid()}-downloads-kept-for-the-whole-family"
destination = os.path.join(SMB_DIR, subfolder)
downloads = os.path.join(HOME, "Downloads")
os.makedirs(downloads, exist_ok=True)

try:
    os.makedirs(destination)
    # The feed is named where every other setting is.
    version = subprocess.run([BIN, "--version"], capture_output=True, text=True).stdout.split()[-1]
    os.makedirs(os.path.dirname(SETTINGS_FILE), exist_ok=True)
    with open(SETTINGS_FILE, "w") as settings:
        settings.write(f"[General]\nUpdateFeedURL={serve_feed(version)}\n")
    larkferry = launch()

    # ---- launch on a fresh home
    if MODE == "none":
        wait_for(lambda: ACTIVITY in window_titles(), what="activity window at start (no tray)")
        check("no tray: the activity window opens at start", True)
        menu = WindowMenu()
    elif MODE == "xembed":
        menu = XembedMenu()
        check("xembed: the icon is docked in the tray", True)
    else:
        menu = SniMenu()
        check("sni: the item registered with the watcher", True)
    check("no window opens at start with a tray",
          MODE == "none" or ACTIVITY not in window_titles())
    entries = wait_for(lambda: (lambda e: e if "Quit Larkferry" in e and e["Quit Larkferry"]["enabled"] else None)(menu.entries()),
                       what="the model to finish starting")
    check("menu: every entry present",
          ({"Larkferry"} if MODE != "none" else set()) | {"Automatic Transfers", "Move Downloads Now…", "Open Local Downloads",
           "Open NAS Downloads", "Reconnect NAS", "Settings", "Activity & Status…", "Help…",
           "Check for Updates…", "Quit Larkferry", "Settings/Automatically Reconnect NAS",
           "Settings/Transfer Timing…", "Settings/Choose NAS Folder…", "Settings/Start at Login",
           "Settings/Open Login Items Settings…"} <= entries.keys() or print(sorted(entries)))
    check("menu: no Privacy & Security entry", not any("Privacy" in k for k in entries))
    mnemonic_menus(menu)

    # ---- check for updates against the feed on loopback: the window in front, up to date
    check("updates: Check for Updates… enabled by UpdateFeedURL in Larkferry.conf",
          entries["Check for Updates…"]["enabled"])
    updates = click_for(menu, "Check for Updates…", lambda: frame(UPDATES), "updates window")
    check("updates: the window says the running version is up to date",
          wait_for(lambda: f"Larkferry {version} is up to date." in update_labels(),
                   what="up to date"))
    check("updates: the window is in front", UPDATES in subprocess.run(
        ["xdotool", "getactivewindow", "getwindowname"], capture_output=True, text=True).stdout)
    shot("updates-up-to-date")
    press_button(updates, "Close")
    wait_for(lambda: UPDATES not in window_titles(), what="updates window closed")
    check("fresh home: Open NAS Downloads disabled", not entries["Open NAS Downloads"]["enabled"])
    check("fresh home: Automatic Transfers checked", entries["Automatic Transfers"]["checked"])
    menu.entries(shot_name="menu-fresh")
    window = show_activity(menu)
    check("fresh home: yellow drive", wait_for(lambda: "attention" in indicator(), what="yellow"))
    shot("activity-fresh")
    check("fresh home: the window offers Choose NAS Folder… where it asks for one",
          find(window, "push button", "Choose NAS Folder…") is not None)

    # ---- choose the NAS folder
    chooser = click_for(menu, "Settings/Choose NAS Folder…", chooser_shown, "folder chooser")
    time.sleep(0.5)
    shot("chooser")
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", destination)
    xdo("key", "Return")
    time.sleep(0.5)
    if chooser_shown():  # the field opened the folder; now choose it
        xdo("key", "Return")
    place = wait_for(lambda: next((line.split("NAS destination: ", 1)[1]
                                   for line in log_text().splitlines()
                                   if "NAS destination: " in line), None),
                     what="NAS destination line")
    check(f"choose: the log names the folder where people know it ({place})",
          place.startswith("smb://127.0.0.1") and place.endswith("/share/" + subfolder))
    check("choose: the window shows the same place",
          wait_for(lambda: place in [a.description for a in find_all(frame(ACTIVITY))
                                     if a.description], what="the folder line"))
    check("choose: green drive", wait_for(lambda: "connected" in indicator(), what="green"))
    shot("activity-connected")
    check("choose: the Choose NAS Folder… button is gone",
          wait_for(lambda: find(frame(ACTIVITY), "push button", "Choose NAS Folder…") is None
                   or not showing(find(frame(ACTIVITY), "push button", "Choose NAS Folder…")),
                   what="button hidden"))
    check("choose: Open NAS Downloads enabled",
          wait_for(lambda: menu.entries()["Open NAS Downloads"]["enabled"], what="Open NAS enabled"))

    # ---- Move Now with a ready file
    ready = os.path.join(downloads, "report.pdf")
    with open(ready, "wb") as f:
        f.write(os.urandom(200_000))
    old = time.time() - 120
    os.utime(ready, (old, old))
    confirm = click_for(menu, "Move Downloads Now…",
                        lambda: find(app(), "push button", "Move Downloads Now"), "confirmation")
    shot("confirm-move-now")
    click_accessible(confirm)
    on_server = os.path.join(SERVER_DIR, subfolder, "report.pdf")
    check("move now: the file is on the server",
          wait_for(lambda: os.path.exists(on_server) and os.path.getsize(on_server) == 200_000,
                   timeout=60, what="report.pdf on the server"))
    check("move now: the local copy is gone",
          wait_for(lambda: not os.path.exists(ready), timeout=30, what="local copy removed"))
    check("move now: the activity window comes to the front with the moved line",
          wait_for(lambda: "Moved report.pdf" in log_text(), what="moved line"))
    shot("activity-after-move")
    window_shot(ACTIVITY, "activity-window")

    # ---- the Rules window, from the tray menu
    if MODE == "xembed":
        rules_window()
    else:
        print("SKIP the Rules window: covered by the xembed run", flush=True)

    # ---- a server that does not answer holds up neither the menu nor the chooser
    if MODE == "xembed":
        chooser_with_the_server_frozen()
    else:
        print("SKIP the frozen server: covered by the xembed run", flush=True)

    # ---- the timing window saves a new wait
    timing = click_for(menu, "Settings/Transfer Timing…", lambda: frame(TIMING), "timing window")
    field = wait_for(lambda: find(timing, None, "Wait before automatic transfer"), what="wait field")
    click_accessible(field)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", "30")
    # And a rate limit: 20 MB/s, so that the 200 MB copies below outlast the
    # clicks made during them.
    limit = wait_for(lambda: find(timing, "text", "Limit transfers to"), what="rate limit field")
    click_accessible(limit)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", "20")
    shot("timing-window")
    xdo("key", "Return")
    check("timing: the window closes on Save",
          wait_for(lambda: TIMING not in window_titles(), what="timing window closed"))
    check("timing: the new wait is in the settings file",
          wait_for(lambda: os.path.exists(SETTINGS_FILE) and
                   "DownloadsWaitMinutes=30" in open(SETTINGS_FILE).read(), what="settings file"))
    check("timing: the activity window shows it",
          wait_for(lambda: any(n.startswith("Wait 30 minutes") for n in window_labels()), what="timing line"))
    check("timing: the rate limit is in the settings file and the log",
          "RateLimitMegabytesPerSecond=20" in open(SETTINGS_FILE).read()
          and wait_for(lambda: "Transfers limited to 20 MB/s." in log_text(), what="limit line"))
    timing = click_for(menu, "Settings/Transfer Timing…", lambda: frame(TIMING), "timing window")
    field = wait_for(lambda: find(timing, None, "Wait before automatic transfer"), what="wait field")
    click_accessible(field)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", "45")
    shot("timing-before-escape")
    xdo("key", "Escape")
    check("timing: Escape closes the window",
          wait_for(lambda: TIMING not in window_titles(), what="timing window closed by Escape"))
    time.sleep(0.5)
    check("timing: Escape saves nothing", "DownloadsWaitMinutes=30" in open(SETTINGS_FILE).read())

    # ---- a narrow window elides the place in the middle
    narrow_window()

    # ---- unmount the share: red, then the reconnect (through the tray menu;
    # the window's menu bar is not steady enough under xdotool for toggles)
    if MODE == "none":
        print("SKIP unmount and reconnect: covered by the xembed and sni runs", flush=True)
    else:
        unmount_and_reconnect()

    # ---- a second launch shows the window of the first
    subprocess.run(["wmctrl", "-c", ACTIVITY])
    wait_for(lambda: ACTIVITY not in window_titles(), what="window closed")
    check("closing the last window does not quit", larkferry.poll() is None)
    second = subprocess.run([BIN], capture_output=True, timeout=20)
    check("second launch exits 0", second.returncode == 0)
    check("second launch shows the first's window",
          wait_for(lambda: ACTIVITY in window_titles(), what="window shown again"))

    # ---- SIGTERM during a pass stops the item in hand: it stays whole in
    # Downloads, nothing of it is left on the share, and the process exits
    # within seconds.
    # Large enough that its copy and checks outlast the signal's way in: the
    # labels are read over AT-SPI, which takes a while on a loaded machine.
    big = os.path.join(downloads, "movie.mkv")
    big_size = 200_000_000
    later = os.path.join(downloads, "zz-later.txt")  # after movie.mkv in the pass
    with open(big, "wb") as f:
        for _ in range(big_size // 1_000_000):
            f.write(os.urandom(1_000_000))
    with open(later, "wb") as f:
        f.write(b"later")
    os.utime(big, (old, old))
    os.utime(later, (old, old))
    confirm = click_for(menu, "Move Downloads Now…",
                        lambda: find(app(), "push button", "Move Downloads Now"), "confirmation")
    click_accessible(confirm)
    wait_for(lambda: any(n.startswith("Copying movie.mkv") or n.startswith("Verifying movie.mkv")
                         for n in window_labels()), timeout=30, step=0.05, what="the copy of movie.mkv")
    larkferry.send_signal(signal.SIGTERM)
    signalled = time.time()
    shot("activity-copying")
    try:
        rc = larkferry.wait(timeout=60)
    except subprocess.TimeoutExpired:
        rc = None
    check("SIGTERM during a pass: exits 0", rc == 0)
    check(f"SIGTERM during a pass: gone within seconds ({time.time() - signalled:.1f} s)",
          rc is not None and time.time() - signalled < 20)
    target = os.path.join(SERVER_DIR, subfolder)
    check("SIGTERM during a pass: the item is whole in Downloads",
          os.path.exists(big) and os.path.getsize(big) == big_size)
    check("SIGTERM during a pass: nothing of it on the server",
          not os.path.exists(os.path.join(target, "movie.mkv")))
    check("SIGTERM during a pass: no staging entry left on the server",
          not [n for n in os.listdir(target) if n.startswith(".nas-download-copy-")])
    check("SIGTERM during a pass: the next item waits", os.path.exists(later))

    # ---- Pause from the menu: the status line says until when; Resume
    larkferry, menu = relaunch(menu)
    wait_for(lambda: menu.entries()["Quit Larkferry"]["enabled"], what="Quit enabled")
    window = show_activity(menu)
    paused = click_for(menu, "Pause Transfers/For an Hour",
                       lambda: (lambda line: line if line.startswith("Paused until") else None)(
                           menu.status_line()), "the paused status line")
    hour_on = [time.strftime("%H:%M", time.localtime(time.time() + 3600 + d)) for d in (-60, 0)]
    check(f"pause: the status line reads the end in the locale's form ({paused!r})",
          paused in [f"Paused until {t}" for t in hour_on])
    check("pause: the icon takes its paused state",
          wait_for(lambda: "paused" in indicator(), what="the paused indicator"))
    entries = menu.entries(shot_name="menu-paused")
    check("pause: Resume Transfers in the menu", entries.get("Resume Transfers", {}).get("enabled"))
    # AT-SPI lists a menu's hidden entries too; the exported menu leaves them out.
    if MODE == "sni":
        check("pause: Pause Transfers not in the menu", "Pause Transfers" not in entries)
    click_for(menu, "Resume Transfers",
              lambda: not menu.status_line().startswith("Paused"), "the status line resumed")
    check("pause: Pause Transfers is back", "Pause Transfers" in menu.entries())
    check("pause: the icon is green again",
          wait_for(lambda: "connected" in indicator(), what="the connected indicator"))

    # ---- Quit during a copy of 200 MB to the share: Quit stays enabled and
    # asks; "Stop and Quit" stops the item in hand, which stays whole in
    # Downloads, leaves nothing on the share, and the process is gone within
    # 5 s. Meanwhile logind's delay lock for shutdown and sleep is held.
    confirm = click_for(menu, "Move Downloads Now…",
                        lambda: find(app(), "push button", "Move Downloads Now"), "confirmation")
    click_accessible(confirm)
    wait_for(lambda: any(n.startswith("Copying movie.mkv") for n in window_labels()),
             timeout=30, step=0.05, what="the copy of movie.mkv")
    # The rate and time left of the copy, near the limit set in the timing
    # window (measured over its first seconds, which the limit lets start
    # with a burst).
    detail = wait_for(lambda: next((n for n in window_labels()
                                    if n.startswith("Copying movie.mkv") and " left" in n), None),
                      timeout=10, step=0.05, what="the rate and time left")
    rate = float(detail.split(" · ")[2].split()[0]) if "MB/s" in detail else 0
    check(f"quit during a copy: the window shows the rate and time left ({detail!r})",
          10 <= rate <= 30)
    logind_log = os.path.join(E2E, "logind.log")
    check("quit during a copy: logind's delay lock for shutdown and sleep is taken",
          wait_for(lambda: os.path.exists(logind_log) and '"shutdown:sleep"' in open(logind_log).read()
                   and '"delay"' in open(logind_log).read(), timeout=10, what="the delay lock"))
    check("quit during a copy: Quit Larkferry is enabled", menu.entries()["Quit Larkferry"]["enabled"])
    menu.click("Quit Larkferry")
    stop = wait_for(lambda: find(app(), "push button", "Stop and Quit"), what="the quit question")
    check("quit during a copy: it asks \"A transfer is running\"",
          find(app(), None, "A transfer is running") is not None)
    check("quit during a copy: with Keep Moving beside it",
          find(app(), "push button", "Keep Moving") is not None)
    check("quit during a copy: the copy is still under way",
          os.path.exists(big) and larkferry.poll() is None)
    shot("quit-question")
    clicked = time.time()
    click_accessible(stop)
    try:
        rc = larkferry.wait(timeout=60)
    except subprocess.TimeoutExpired:
        rc = None
    gone = time.time() - clicked
    check("Stop and Quit: exits 0", rc == 0)
    check(f"Stop and Quit: gone within 5 s ({gone:.1f} s)", rc is not None and gone < 5)
    check("Stop and Quit: the item is whole in Downloads",
          os.path.exists(big) and os.path.getsize(big) == big_size)
    check("Stop and Quit: nothing of it on the server",
          not os.path.exists(os.path.join(target, "movie.mkv")))
    check("Stop and Quit: no staging entry left on the server",
          not [n for n in os.listdir(target) if n.startswith(".nas-download-copy-")])

    # ---- a later start with nothing to do opens no window, even without a
    # tray; a launch from the desktop's menu shows it. Quit from the menu exits
    # 0 at once.
    larkferry, menu = relaunch(menu)
    quit_from_menu(larkferry, menu, "Quit")

    # ---- a path with "_" in the status line, as the menu shows it: the NAS
    # folder setting is unreadable, in a data folder whose name has one. With
    # no tray the window opens by itself: there is something to do.
    data = os.path.join(HOME, ".local", "my_share")
    os.makedirs(os.path.join(data, "Larkferry"), exist_ok=True)
    with open(os.path.join(data, "Larkferry", "downloads-transfer-settings.json"), "w") as f:
        f.write("{not json")
    larkferry, menu = relaunch(menu, needs_user=True, XDG_DATA_HOME=data)
    wanted = "/.local/my_share/Larkferry/downloads-transfer-settings.json could not be read"
    line = wait_for(lambda: (lambda t: t if wanted in t else None)(menu.status_line()),
                    what="the status line with the path")
    check(f"the {'window' if MODE == 'none' else 'menu'}'s status line keeps the path's underscore ({line[:60]}…)", wanted in line)
    if MODE != "none":
        menu.entries(shot_name="menu-underscore")
    quit_from_menu(larkferry, menu, "Quit after the unreadable setting")
except Exception as error:  # a step that timed out fails the run, with a picture
    check(f"no step failed ({type(error).__name__}: {error})", False)
    try:
        shot("failure")
    except Exception:
        pass
finally:
    for proc in ("larkferry",):
        pass
    try:
        if larkferry.poll() is None:
            larkferry.kill()
    except NameError:
        pass
    # Leave the share as the other tests expect it.
    if not os.path.isdir(SMB_DIR):
        subprocess.run(["bash", SHARES, "smb-mount"], capture_output=True)

print(f"{sum(results)} passed, {len(results) - sum(results)} failed", flush=True)
sys.exit(0 if results and all(results) else 1)
