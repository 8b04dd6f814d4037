#!/usr/bin/env bash
# Checks clang makes over src/ without generating code (it stops after
# semantic analysis), so they take about a minute:
#
#   scripts/check-clang.sh            both
#   scripts/check-clang.sh threads    every .cc under clang's thread-safety
#                                     analysis: the lock rules written with
#                                     base/mutex.h (GUARDED_BY, REQUIRES, ...)
#   scripts/check-clang.sh headers    every header compiles included alone
#
# Any finding is an error. The flags come from a clang configuration of the
# project in build-checks/ (CHECK_BUILD to use another folder), made here
# when missing; nothing is built there. A later run checks only the files
# that changed (with what they include) since the last one that passed.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in
  all | threads | headers) ;;
  *) echo "usage: $0 [threads|headers]" >&2; exit 2 ;;
esac
dir=${CHECK_BUILD:-build-checks}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$SECONDS

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [[ ! -f $dir/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
elif ! grep -qs '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
  echo "check-clang: $dir is not a clang configuration; set CHECK_BUILD to another folder" >&2
  exit 1
else
  # Configures again only when a CMake file or the list of sources changed.
  ninja -C "$dir" build.ninja >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi

cmake -DSOURCE_DIR="$PWD" -DBUILD_DIR="$dir" -P cmake/check_rules.cmake
ninja -C "$dir" -f check.ninja -j "$jobs" -k 0 --quiet "$what"
echo "check-clang: $what passed in $((SECONDS - start)) s"
