#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes a signed release for the updater: installs a build into a folder
# tree, packs it as larkferry-VERSION.tar.gz, signs it and adds its entry to
# OUT_DIR/feed.json. Serve OUT_DIR's files at the feed's URL.
#
#   tools/make-release.sh BUILD_DIR KEY.pem OUT_DIR [PREFIX]
#
# BUILD_DIR  a Release build configured with the release key's public half
#            (-DLARKFERRY_UPDATE_PUBLIC_KEY=$(larkferry-sign-release --key KEY.pem --public-key))
# KEY.pem    the Ed25519 release key, never kept in the repository
# PREFIX     where users unpack the tree (default /opt/larkferry); the systemd
#            unit and the autostart template in the tree name programs there
set -euo pipefail

if [[ $# -lt 3 ]]; then
  sed -n '3,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(realpath "$1")
key=$(realpath "$2")
out=$(realpath -m "$3")
prefix=${4:-/opt/larkferry}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "make-release: no project version in $build/CMakeCache.txt" >&2; exit 1; }
signer="$build/tools/larkferry-sign-release"

# What the tree holds, without the tests a development build may also have.
targets=(larkferry larkferryctl larkferry-sign-release larkferry_docs)
# The icons target exists where Qt Gui does. Make lists it as "... NAME",
# Ninja as "DIR/CMakeFiles/NAME: phony".
known=$(cmake --build "$build" --target help 2>/dev/null || true)
if grep -Eq '(^|[ /])larkferry_icons(:|$)' <<<"$known"; then
  targets+=(larkferry_icons)
fi
cmake --build "$build" --target "${targets[@]}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
name="larkferry-$version"
mkdir -p "$out"
mv "$stage$prefix" "$stage/$name"
tar --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" -C "$stage" "$name"
"$signer" --key "$key" --archive "$out/$name.tar.gz" --version "$version" \
  --url "$name.tar.gz" --feed "$out/feed.json"
echo "make-release: $out/$name.tar.gz and $out/feed.json"
