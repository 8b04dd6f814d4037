#!/usr/bin/env bash
# Load figures of the web service on loopback: start-up to the first answered
# request, then wrk with 8 keep-alive connections against the page and the
# log view. Prints figures only; never fails on a timing.
#   bench/http_load.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
secs=${2:-5}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)"; exit 1; }

tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

start_ns=$(date +%s%N)
TMPDIR=$tmp "$build/papertrim" -port 0 -nobrowser >"$tmp/out" 2>&1 &
pid=$!
url=""
while [[ -z "$url" ]]; do
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/out" || true)
done
until curl -sf -o /dev/null "$url/"; do :; done
end_ns=$(date +%s%N)
echo "start-up to first answered request: $(( (end_ns - start_ns) / 1000 )) us"

# Requests log nothing, so the ring holds the start lines; restarting the
# service is the only outside way to add lines, so the figure below is for a
# short reply. bench_runlog measures a full 200-line reply in-process.
echo "log lines buffered: $(curl -s "$url/api/log" | grep -o '"total":[0-9]*')"

for path in "/" "/api/log?n=200"; do
  echo "== wrk -t2 -c8 -d${secs}s $path"
  wrk -t2 -c8 -d"${secs}s" --latency "$url$path" | grep -E 'Requests/sec|Transfer/sec|50%|99%|Latency  '
done
