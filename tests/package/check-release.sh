#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The release script end to end on a build tree, whatever its generator:
# tools/make-release.sh builds what it installs (the icons too, which are
# removed first), packs the tree, signs it and lists it in the feed.
#
#   tests/package/check-release.sh BUILD_DIR
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: check-release.sh BUILD_DIR}")
fail() {
  printf 'check-release: %s\n' "$*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
rm -rf "$build/icons"
bash "$source_dir/tools/make-release.sh" "$build" "$work/key.pem" "$work/out" "$work/opt/larkferry"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
archive=$work/out/larkferry-$version.tar.gz
[[ -f $archive ]] || fail "no $archive"
listing=$(tar -tzf "$archive")
for wanted in bin/larkferry bin/larkferryctl share/larkferry/installation.json \
  share/icons/hicolor/scalable/apps/larkferry.svg; do
  grep -qx "larkferry-$version/$wanted" <<<"$listing" || fail "the archive holds no $wanted"
done
python3 - "$work/out/feed.json" "$version" "$(stat -c %s "$archive")" <<'PY' || fail "feed.json is not the release's"
import json, sys
feed, version, length = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])
[entry] = feed["releases"]
assert entry["version"] == version, entry
assert entry["url"] == f"larkferry-{version}.tar.gz", entry
assert entry["length"] == length, entry
assert len(entry["ed25519"]) == 88, entry
PY
echo "check-release: larkferry-$version.tar.gz holds the tree and its icons; feed.json lists it"
