#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package end to end: builds it with CPack, checks it with lintian
# (no errors allowed), installs it with apt-get as a user would, and runs both
# programs from /usr/bin. Needs root for apt-get. The package stays installed
# unless --remove is given.
#
#   tests/package/check-deb.sh [--remove] [BUILD_DIR]
set -euo pipefail

remove=false
if [[ ${1:-} == --remove ]]; then
  remove=true
  shift
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$source_dir/build-deb}

step() { printf '\n== %s\n' "$*"; }
fail() {
  printf 'check-deb: %s\n' "$*" >&2
  exit 1
}

step "configure and build ($build)"
# The same settings as tests/run-all's optimised tree, so that tree is reused.
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DLARKFERRY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

step "package"
rm -f "$build"/larkferry_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/larkferry_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no larkferry_*.deb"
deb=${debs[0]}
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/larkferry ./usr/bin/larkferryctl \
  ./usr/share/applications/larkferry.desktop \
  ./usr/share/metainfo/org.larkferry.Larkferry.metainfo.xml \
  ./usr/share/icons/hicolor/16x16/apps/larkferry.png \
  ./usr/share/icons/hicolor/256x256/apps/larkferry.png \
  ./usr/share/icons/hicolor/scalable/apps/larkferry.svg \
  ./usr/share/icons/hicolor/22x22/status/larkferry-disconnected.png \
  ./usr/share/icons/hicolor/scalable/status/larkferry-disconnected.svg \
  ./usr/share/icons/hicolor/scalable/status/larkferry-disconnected-symbolic.svg \
  ./usr/share/larkferry/larkferry-autostart.desktop \
  ./usr/lib/systemd/user/larkferry.service \
  ./usr/share/man/man1/larkferry.1.gz ./usr/share/man/man1/larkferryctl.1.gz \
  ./usr/share/doc/larkferry/copyright; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
dpkg-deb --field "$deb" Depends | grep -q libqt6core6 ||
  fail "the package declares no Qt dependency: is dpkg-shlibdeps installed?"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

step "install with apt-get"
apt-get install -y --no-install-recommends "$(realpath "$deb")"
[[ $(dpkg-query -W -f '${Status}' larkferry) == "install ok installed" ]] ||
  fail "dpkg does not list larkferry as installed"

step "run from /usr/bin"
# Captured, never through tee /dev/stderr: opening that path reopens a log
# file with O_TRUNC and wipes everything printed before.
version=$(/usr/bin/larkferryctl --version) || fail "larkferryctl --version failed (status $?)"
printf '%s\n' "$version"
grep -qE '^larkferryctl [0-9]+\.[0-9]+' <<<"$version" || fail "larkferryctl --version printed no version"
help=$(cd / && env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 /usr/bin/larkferry --headless --help) ||
  fail "larkferry --headless --help failed (status $?)"
printf '%s\n' "$help"
grep -q -- "--headless" <<<"$help" || fail "larkferry --headless --help printed no usage"
grep -q "^ExecStart=/usr/bin/larkferry" /usr/lib/systemd/user/larkferry.service ||
  fail "the user unit does not start a program in /usr/bin"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/larkferry.desktop
fi
# --no-net: the screenshot's address is not fetched (CI has no internet).
appstreamcli validate --no-net /usr/share/metainfo/org.larkferry.Larkferry.metainfo.xml ||
  fail "appstreamcli rejects the AppStream metainfo"

if $remove; then
  step "remove"
  apt-get remove -y larkferry >/dev/null
fi
step "the package is good"
