#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The format check: every C++ source of the tree is as clang-format would
# write it with the project's .clang-format (clang-format --dry-run --Werror).
#
#   check_format.sh SOURCE_DIR
# Checks the sources git tracks in SOURCE_DIR, or every source below it (build
# folders left out) when it is not in a git work tree. The planted faults of
# the checks' fixtures (a folder named "fixture") are left out, unless
# SOURCE_DIR is such a fixture itself. Prints clang-format's findings and exits
# 1 when a file differs; exits 77 (skipped) when clang-format is not installed.
set -euo pipefail

root=${1:?usage: check_format.sh SOURCE_DIR}
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "$formatter is not installed: the format check is skipped"
  exit 77
fi
cd "$root"

sources=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do
    [[ -f $file ]] && sources+=("$file")
  done < <(git ls-files -z --cached -- '*.cc' '*.h' '*.cpp')
else
  while IFS= read -r -d '' file; do
    sources+=("${file#./}")
  done < <(find . -path './build*' -prune -o -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' \) -print0)
fi

checked=()
for file in "${sources[@]}"; do
  [[ /$file == */fixture/* ]] || checked+=("$file")
done
if ((${#checked[@]} == 0)); then
  echo "no C++ sources in $root"
  exit 1
fi
# The project's .clang-format is found from each file's folder upwards.
"$formatter" --dry-run --Werror "${checked[@]}"
