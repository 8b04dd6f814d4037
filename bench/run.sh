#!/usr/bin/env bash
# Runs every benchmark; figures only.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
bench/http_load.sh "$build"
for b in "$build"/bench_*; do
  [[ -x "$b" ]] && "$b"
done
