#!/usr/bin/env bash
# Runs every benchmark; figures only.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export PT_SOURCE_DIR=${PT_SOURCE_DIR:-$PWD}
bench/http_load.sh "$build"
for b in "$build"/bench_*; do
  [[ -x "$b" ]] && "$b"
done
# End to end: the engine on a 40-picture deck through papertrim-cli, jobs
# through the service (cache hit, polling load, upload throughput), and a
# folder of documents through papertrim-cli -r.
bench/engine_bench.sh "$build"
bench/jobs_bench.sh "$build"
# papertrim-cli -r over the corpus's documents, one file at a time and two.
bench/cli_batch_bench.sh "$build"
