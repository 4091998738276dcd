#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Inside run-tray-host.sh's private session bus: the display and the tray
# host of E2E_MODE, the AT-SPI bus and the notification daemon's stand-in,
# then tray_host_e2e.py. A host that does not come up skips the run (77).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PIDS=()
cleanup() {
  local rc=$?
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "tray host $E2E_MODE: logs and screenshots in $E2E_DIR (rc=$rc)"
}
trap cleanup EXIT
bg() {
  local name=$1
  shift
  "$@" >"$E2E_DIR/$name.log" 2>&1 &
  PIDS+=($!)
}
unavailable() {
  if [[ -n ${LARKFERRY_REQUIRE_TRAY_HOSTS:-} ]]; then
    echo "tray host $E2E_MODE: $1" >&2
    exit 1
  fi
  echo "tray host $E2E_MODE: skipped: $1"
  exit 77
}

export HOME=$E2E_DIR/home XDG_CONFIG_HOME=$E2E_DIR/home/.config \
  XDG_CACHE_HOME=$E2E_DIR/home/.cache XDG_STATE_HOME=$E2E_DIR/home/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$HOME/Downloads"
# A runtime folder of its own, and no GVFS: the hosts would start a GVFS
# daemon on this bus, whose FUSE folder in a shared runtime folder would
# cover the loopback shares' (the other end-to-end tests' NAS).
export XDG_RUNTIME_DIR=$E2E_DIR/runtime GIO_USE_VFS=local GVFS_DISABLE_FUSE=1
mkdir -m 0700 "$XDG_RUNTIME_DIR"
started=$(date +%s%N)

case $E2E_MODE in
  xfce)
    unset WAYLAND_DISPLAY
    export GDK_BACKEND=x11
    exec 3>"$E2E_DIR/display"
    bg Xvfb Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp
    for _ in $(seq 100); do [[ -s $E2E_DIR/display ]] && break; sleep 0.05; done
    [[ -s $E2E_DIR/display ]] || unavailable "Xvfb did not start"
    DISPLAY=":$(head -1 "$E2E_DIR/display")"
    export DISPLAY
    bg jwm jwm -f "$HERE/jwm-notray.xml"
    # One panel along the top holding the status tray; the panel reads it
    # from the configuration daemon, started here with this home.
    channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
    mkdir -p "$channel"
    cp "$HERE/xfce4-panel.xml" "$channel/xfce4-panel.xml"
    bg xfconfd /usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd
    gdbus wait --session --timeout 10 org.xfce.Xfconf || unavailable "xfconfd did not start"
    ;;
  wayland)
    export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
    printf 'output HEADLESS-1 resolution 1280x720\nbar {\n  mode invisible\n}\n' >"$E2E_DIR/sway.conf"
    bg sway sway -c "$E2E_DIR/sway.conf"
    shopt -s nullglob
    sockets=()
    for _ in $(seq 100); do
      sockets=("$XDG_RUNTIME_DIR"/wayland-[0-9])
      ((${#sockets[@]})) && break
      sleep 0.05
    done
    ((${#sockets[@]})) || unavailable "sway did not start on its headless backend (see sway.log)"
    export WAYLAND_DISPLAY=${sockets[0]##*/}
    ipc=("$XDG_RUNTIME_DIR"/sway-ipc.*.sock)
    export SWAYSOCK=${ipc[0]:-}
    ;;
esac

bg atspi /usr/libexec/at-spi-bus-launcher --launch-immediately
gdbus wait --session --timeout 10 org.a11y.Bus || unavailable "the AT-SPI bus did not start"
gdbus call --session -d org.a11y.Bus -o /org/a11y/bus \
  -m org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null
bg mock-notify /usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$E2E_DIR/notify.log"
gdbus wait --session --timeout 10 org.freedesktop.Notifications ||
  unavailable "the notification daemon's stand-in did not start"

# The host: it owns the StatusNotifierWatcher name once it is up. The
# application must start after it (Qt looks for a watcher once).
case $E2E_MODE in
  xfce) bg xfce4-panel xfce4-panel ;;
  wayland)
    printf '{ "layer": "top", "position": "top", "height": 30,\n  "modules-right": ["tray"], "tray": { "icon-size": 22, "spacing": 8 } }\n' \
      >"$E2E_DIR/waybar.json"
    bg waybar waybar -c "$E2E_DIR/waybar.json"
    ;;
esac
gdbus wait --session --timeout 20 org.kde.StatusNotifierWatcher ||
  unavailable "the tray host did not register a StatusNotifierWatcher (see its log)"
echo "tray host $E2E_MODE: up in $((($(date +%s%N) - started) / 1000000)) ms"

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
if [[ $E2E_MODE == wayland ]]; then
  export QT_QPA_PLATFORM=wayland
else
  export QT_QPA_PLATFORM=xcb
fi
/usr/bin/python3 "$HERE/tray_host_e2e.py"
