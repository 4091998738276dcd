#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One end-to-end run for ctest: run-e2e-test.sh MODE OUT_DIR LARKFERRY_BINARY.
# Skips (77) without the loopback shares or the session tools, unless
# LARKFERRY_REQUIRE_SHARES is set; screenshots and logs stay in OUT_DIR.
set -uo pipefail
MODE=$1 OUT=$2 BIN=$3
HERE=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [[ -n ${LARKFERRY_REQUIRE_SHARES:-} ]]; then
    echo "gui_e2e: $1" >&2
    exit 1
  fi
  echo "gui_e2e: skipped: $1"
  exit 77
}
[[ -n ${LARKFERRY_TEST_SHARES_ENV:-} && -r ${LARKFERRY_TEST_SHARES_ENV:-} ]] ||
  skip "the loopback shares are not up (tests/shares/shares.sh up DIR; source DIR/env)"
# shellcheck source=/dev/null
source "$LARKFERRY_TEST_SHARES_ENV"
for tool in Xvfb jwm xdotool wmctrl import gdbus dbus-daemon /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
/usr/bin/python3 -c 'import pyatspi, dbus, dbusmock, Xlib' 2>/dev/null ||
  skip "python3-pyatspi, python3-dbus, python3-dbusmock or python3-xlib is missing"
exec "$HERE/run-session.sh" --mode "$MODE" --out "$OUT" -- /usr/bin/python3 "$HERE/larkferry_e2e.py" "$BIN"
