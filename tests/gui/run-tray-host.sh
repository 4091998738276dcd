#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tray application under a real StatusNotifierItem host, for ctest:
#
#   run-tray-host.sh xfce|wayland OUT_DIR LARKFERRY_BINARY ICON_DIR
#
#   xfce      an X session: Xvfb, jwm (a window manager with no tray of its
#             own), xfconfd and xfce4-panel with its status tray plugin
#   wayland   sway on its headless backend with waybar's tray, run as the
#             unprivileged user nobody (sway refuses root, and a desktop user
#             is not root either)
#
# Each has a private session bus, the AT-SPI bus and python3-dbusmock's
# notification daemon, a fresh home, and ICON_DIR (a folder holding
# icons/hicolor, as the build renders it) among the XDG data folders, so that
# the application and the host find the tray icons by name as they would
# once installed. Skips (77) with the reason when a tool is missing or the
# host cannot start; with LARKFERRY_REQUIRE_TRAY_HOSTS set that fails instead.
# Screenshots and logs stay in OUT_DIR.
set -uo pipefail
MODE=$1 OUT=$2 BIN=$3 ICONS=$4
HERE=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [[ -n ${LARKFERRY_REQUIRE_TRAY_HOSTS:-} ]]; then
    echo "tray host $MODE: $1" >&2
    exit 1
  fi
  echo "tray host $MODE: skipped: $1"
  exit 77
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}
need dbus-run-session dbus-daemon gdbus /usr/libexec/at-spi-bus-launcher
/usr/bin/python3 -c 'import pyatspi, dbus, dbusmock' 2>/dev/null ||
  skip "python3-pyatspi, python3-dbus or python3-dbusmock is missing"
case $MODE in
  xfce)
    need Xvfb jwm xfce4-panel xdotool wmctrl import /usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd
    /usr/bin/python3 -c 'import Xlib' 2>/dev/null || skip "python3-xlib is missing"
    ;;
  wayland)
    need sway swaymsg waybar grim setpriv
    [[ $(id -u) == 0 ]] || skip "the Wayland session switches to the user nobody, which needs root"
    [[ -e /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so ]] ||
      skip "qt6-wayland is not installed"
    ;;
  *)
    echo "run-tray-host: unknown mode $MODE" >&2
    exit 2
    ;;
esac

rm -rf "$OUT"
mkdir -p "$OUT/home"
export E2E_DIR=$OUT E2E_MODE=$MODE E2E_BIN=$BIN
export XDG_DATA_DIRS="$ICONS:/usr/local/share:/usr/share"
export LANG=C.UTF-8
if [[ $MODE == wayland ]]; then
  # The session runs as nobody, who may not reach the build tree (a clone
  # in root's home): it gets a folder of its own in /tmp with copies of the
  # binary, the scripts and the icons, and its logs and screenshots are
  # copied back into OUT_DIR when it ends.
  session=$(mktemp -d /tmp/larkferry-wayland.XXXXXX)
  mkdir -p "$session/share"
  cp "$BIN" "$session/larkferry"
  cp -r "$HERE" "$session/gui"
  cp -r "$ICONS/icons" "$session/share/icons"
  mkdir "$session/out"
  chown -R nobody:nogroup "$session"
  chmod 0755 "$session"
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 E2E_DIR="$session/out" E2E_MODE="$MODE" \
    E2E_BIN="$session/larkferry" XDG_DATA_DIRS="$session/share:/usr/local/share:/usr/share" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" LARKFERRY_REQUIRE_TRAY_HOSTS="${LARKFERRY_REQUIRE_TRAY_HOSTS:-}" \
    dbus-run-session -- bash "$session/gui/tray-host-session.sh"
  rc=$?
  cp -r "$session/out/." "$OUT/" 2>/dev/null
  rm -rf "$session"
  exit $rc
fi
exec dbus-run-session -- bash "$HERE/tray-host-session.sh"
