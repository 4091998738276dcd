#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The layering check: every #include "folder/..." in a layer's sources names a
# header of that layer or of a layer below it, and no source of the engine's
# side (platform, records, engine, cli) names a Qt header. Above the engine,
# the engine is its face alone: the only engine header cli/ and app/ include
# is engine/engine.h. ui/ includes app/ only.
#
#   platform ← records ← engine ← cli
#                          engine ← app ← ui
#
#   check_layers.sh SOURCE_DIR
# Prints each offending line as file:line: text and exits 1 when there is one.
set -euo pipefail

root=${1:?usage: check_layers.sh SOURCE_DIR}

# The layers each layer may include, itself first.
declare -A allowed=(
  [platform]="platform"
  [records]="records platform"
  [engine]="engine records platform"
  [cli]="cli engine records platform"
  [app]="app engine records platform"
  [ui]="ui app"
)
# The one engine header the layers above the engine include.
engine_face="engine/engine.h"
layers="platform records engine cli app ui"
qt_free="platform records engine cli"

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]'
qt_pattern='^(Qt[A-Za-z]*(/.*)?|Q[A-Z][A-Za-z]*|q[a-z]+\.h)$'

status=0
for layer in $layers; do
  [[ -d $root/$layer ]] || continue
  while IFS= read -r -d '' file; do
    line_number=0
    while IFS= read -r line || [[ -n $line ]]; do
      line_number=$((line_number + 1))
      [[ $line =~ $include_pattern ]] || continue
      header=${BASH_REMATCH[1]}
      where="${file#"$root"/}:$line_number: $line"
      if [[ " $qt_free " == *" $layer "* ]]; then
        # Qt's headers: <QtCore/...>, <QString>, <qglobal.h> and the like.
        if [[ $header =~ $qt_pattern ]]; then
          echo "$where  (a Qt header in $layer/)"
          status=1
          continue
        fi
      fi
      first=${header%%/*}
      if [[ $header == */* && " $layers " == *" $first "* ]]; then
        if [[ " ${allowed[$layer]} " != *" $first "* ]]; then
          echo "$where  ($layer/ may not include $first/)"
          status=1
        elif [[ $first == engine && $layer != engine && $header != "$engine_face" ]]; then
          echo "$where  (outside engine/, only $engine_face)"
          status=1
        fi
      fi
    done <"$file"
  done < <(find "$root/$layer" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' \) -print0 | sort -z)
done
exit "$status"
