#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The screenshot software centres show (dist/screenshots/activity.png, the
metainfo's image): the real application in a real X session
(run-session.sh, xembed), on the loopback GVFS/SMB share, after a Move Now
of two finished downloads, with a download in progress and one waiting
beside it; the activity window's own pixels. Run by hand when the window
changes:

  source SHARES_DIR/env
  tests/gui/run-session.sh --mode xembed --out /tmp/shot -- \\
      /usr/bin/python3 tests/gui/appstream_screenshot.py build/ui/larkferry \\
      build/larkferryctl dist/screenshots/activity.png"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import *  # noqa: E402,F401,F403

BIN, CTL, OUT = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
ACTIVITY = "Larkferry — Downloads & Activity"
HOME = os.environ["HOME"]
folder = os.path.join(os.environ["LARKFERRY_TEST_SMB_DIR"], "Downloads")
server_folder = os.path.join(os.environ["LARKFERRY_TEST_SMB_SERVER_DIR"], "Downloads")
shutil.rmtree(server_folder, ignore_errors=True)
os.makedirs(folder)
downloads = os.path.join(HOME, "Downloads")
os.makedirs(downloads, exist_ok=True)


def put(name, size, minutes_ago):
    path = os.path.join(downloads, name)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    then = time.time() - minutes_ago * 60
    os.utime(path, (then, then))


put("holiday photos.zip", 3_000_000, 120)
put("Quarterly report.pdf", 400_000, 90)
subprocess.run([CTL, "set-destination", folder], check=True, capture_output=True)
app = subprocess.Popen([BIN], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    wait_for(lambda: tray_icon_center("larkferry"), what="tray icon")
    time.sleep(2)
    subprocess.run([BIN], capture_output=True, timeout=20)  # shows the window
    wait_for(lambda: ACTIVITY in window_titles(), what="activity window")
    application = wait_for(lambda: app_accessible("Larkferry") or app_accessible("larkferry"),
                           what="the application over AT-SPI")
    window = wait_for(lambda: next((application.getChildAtIndex(i)
                                    for i in range(application.childCount)
                                    if application.getChildAtIndex(i).name == ACTIVITY), None),
                      what="the window over AT-SPI")
    click_accessible(wait_for(lambda: find(window, "push button", "Move Now…"), what="Move Now…"))
    click_accessible(wait_for(lambda: find(application, "push button", "Move Downloads Now"),
                              what="the confirmation"))
    wait_for(lambda: not os.path.exists(os.path.join(downloads, "Quarterly report.pdf")),
             timeout=60, what="the move")
    # Then what a user sees a moment later: a download in progress, another
    # just finished and waiting.
    with open(os.path.join(downloads, "debian-12.8.0-amd64-netinst.iso.part"), "wb") as f:
        f.write(os.urandom(1_000_000))
    put("Family recipes.epub", 800_000, 2)
    subprocess.run(["xdotool", "search", "--name", ACTIVITY, "windowactivate"], capture_output=True)
    click_accessible(wait_for(lambda: find(window, "push button", "Refresh"), what="Refresh"))
    wait_for(lambda: any("netinst" in (a.name or "") for a in find_all(window)), what="the list")
    time.sleep(1)
    ids = subprocess.run(["xdotool", "search", "--name", ACTIVITY], capture_output=True,
                         text=True).stdout.split()
    frame = subprocess.run(["xdotool", "getwindowgeometry", ids[-1]], capture_output=True,
                           text=True).stdout
    subprocess.run(["import", "-window", ids[-1], OUT], check=True)
    print(f"wrote {OUT}\n{frame}", flush=True)
finally:
    app.terminate()
    app.wait(timeout=20)
