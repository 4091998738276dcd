#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private desktop session for one end-to-end run of the tray application:
# Xvfb, a window manager (jwm) with an XEmbed tray (xembed), with no tray
# (none), or with a stand-in StatusNotifierWatcher (sni), the AT-SPI bus,
# stand-ins for the notification daemon and for logind (python3-dbusmock,
# logging every call), and fresh XDG folders for the application.
#
#   run-session.sh --mode xembed|sni|none --out DIR -- TEST_COMMAND...
#
# The loopback shares must be up (tests/shares/shares.sh up DIR; source
# DIR/env): the session runs on the shares' session bus and runtime folder, so
# that the GVFS share the test unmounts and remounts is the application's.
# The test command gets DISPLAY, the buses, E2E_DIR (logs and screenshots)
# and E2E_MODE, and starts the application itself.
set -euo pipefail
MODE=xembed
OUT=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --mode) MODE=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ -n $OUT ]] || { echo "run-session: --out DIR is required" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)

export E2E_DIR=$OUT E2E_MODE=$MODE
rm -rf "$E2E_DIR"
mkdir -p "$E2E_DIR"
PIDS=()
cleanup() {
  local rc=$?
  [[ -n ${DISPLAY:-} ]] && import -window root "$E2E_DIR/final.png" 2>/dev/null || true
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "run-session: logs and screenshots in $E2E_DIR (rc=$rc)"
}
trap cleanup EXIT
bg() { local name=$1; shift; "$@" >"$E2E_DIR/$name.log" 2>&1 & PIDS+=($!); }

# A fresh home and fresh XDG folders: the application finds no settings, no
# state and no Downloads folder of an earlier run.
export HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/.config" \
  XDG_DATA_HOME="$E2E_DIR/home/.local/share" XDG_STATE_HOME="$E2E_DIR/home/.local/state" \
  XDG_CACHE_HOME="$E2E_DIR/home/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
export LANG=C.UTF-8 QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

# The display: Xvfb picks a free number itself.
exec 3>"$E2E_DIR/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$E2E_DIR/Xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s "$E2E_DIR/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$E2E_DIR/display")"

# A second bus stands in for the system bus (logind).
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$E2E_DIR/system_bus"
bg system-bus dbus-daemon --session --nofork --address="$DBUS_SYSTEM_BUS_ADDRESS"
for _ in $(seq 100); do [[ -S "$E2E_DIR/system_bus" ]] && break; sleep 0.05; done

# Accessibility.
bg atspi /usr/libexec/at-spi-bus-launcher --launch-immediately
gdbus wait --session --timeout 10 org.a11y.Bus
gdbus call --session -d org.a11y.Bus -o /org/a11y/bus \
  -m org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null

bg mock-notify /usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$E2E_DIR/notify.log"
bg mock-logind /usr/bin/python3 -m dbusmock --system -t logind -l "$E2E_DIR/logind.log"
gdbus wait --session --timeout 10 org.freedesktop.Notifications
gdbus wait --system --timeout 10 org.freedesktop.login1

case $MODE in
  xembed) bg jwm jwm -f "$HERE/jwm-tray.xml" ;;
  none) bg jwm jwm -f "$HERE/jwm-notray.xml" ;;
  sni)
    bg jwm jwm -f "$HERE/jwm-notray.xml"
    bg mock-sni-watcher /usr/bin/python3 -m dbusmock --session org.kde.StatusNotifierWatcher \
      /StatusNotifierWatcher org.kde.StatusNotifierWatcher -l "$E2E_DIR/sni.log"
    gdbus wait --session --timeout 10 org.kde.StatusNotifierWatcher
    M="gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m org.freedesktop.DBus.Mock"
    $M.AddProperty org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered "<true>" >/dev/null
    $M.AddProperty org.kde.StatusNotifierWatcher ProtocolVersion "<int32 0>" >/dev/null
    $M.AddProperty org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems "<@as []>" >/dev/null
    $M.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s "" "" >/dev/null
    $M.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierHost s "" "" >/dev/null
    ;;
  *) echo "run-session: unknown mode $MODE" >&2; exit 2 ;;
esac
sleep 0.5 # jwm maps its tray and takes the tray selection
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

"$@"
