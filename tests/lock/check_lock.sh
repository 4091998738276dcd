#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The lock check: a step that needs the transfer lock cannot be called
# without its proof (a LockHeld, engine/state_store.h).
#
#   check_lock.sh COMPILER SOURCE_DIR [FLAG...]
# Compiles tests/lock/unlocked_calls.cc once per case, syntax only: case 0
# (every step, inside withLock) must compile, and each other case (a proof
# made by hand or kept, a step called without one) must fail. Prints each
# case that does otherwise and exits 1 when there is one.
set -uo pipefail

compiler=${1:?usage: check_lock.sh COMPILER SOURCE_DIR [FLAG...]}
root=${2:?usage: check_lock.sh COMPILER SOURCE_DIR [FLAG...]}
shift 2
source=$root/tests/lock/unlocked_calls.cc
cases=$(grep -c '^#elif LARKFERRY_CASE == ' "$source")
compile() {
  "$compiler" -std=c++20 -fsyntax-only "$@" -I"$root" -DLARKFERRY_CASE="$case" "$source"
}

status=0
for ((case = 0; case <= cases; ++case)); do
  if ((case == 0)); then
    if ! errors=$(compile "$@" 2>&1); then
      printf 'case 0: the calls under the lock do not compile:\n%s\n' "$errors"
      status=1
    fi
  elif compile "$@" >/dev/null 2>&1; then
    echo "case $case: compiles without the lock's proof: $(grep -A1 "^#elif LARKFERRY_CASE == $case\b" "$source" | tail -1)"
    status=1
  fi
done
((status == 0)) && echo "the $cases calls without the lock's proof are refused"
exit $status
