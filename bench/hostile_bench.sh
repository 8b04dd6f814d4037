#!/usr/bin/env bash
# Memory of the built service under hostile uploads (never fails on a
# figure): each large package of fuzz/make_package_seeds.py alone in mode
# "all", then three at once; for each phase the peak resident size of the
# service (sampled every 100 ms), how long each job took and how it ended,
# and how long after the last job the resident size fell under 400 MB. Then
# papertrim-cli on the cut-short JPEG, with its peak from /usr/bin/time.
#   bench/hostile_bench.sh [build-dir] [case...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(truncjpeg png4 picbomb bigxml storedxml rels10 keptpic)

tmp=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
python3 fuzz/make_package_seeds.py --large "$tmp/in" "${cases[@]}"

TMPDIR=$tmp "$build/papertrim" -port 0 -nobrowser >"$tmp/out" 2>&1 &
pid=$!
url=""
until [[ -n "$url" ]]; do url=$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/out" || true); sleep 0.1; done
until curl -sf -o /dev/null "$url/"; do sleep 0.1; done

rss_mb() { awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$pid/status"; }

# run_phase NAME...: uploads the packages at once, waits for every job,
# prints the peak and each job's outcome.
run_phase() {
  local ids=() starts=() peak=0 name
  for name in "$@"; do
    local reply
    reply=$(curl -s -F "file=@$tmp/in/$name.docx" -F mode=all "$url/api/compress")
    ids+=("$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$reply")")
    starts+=("$EPOCHREALTIME")
    [[ -n "${ids[-1]}" ]] || echo "  $name refused: $reply"
  done
  local pending=${#ids[@]} done_at=()
  while ((pending > 0)); do
    local r; r=$(rss_mb); ((r > peak)) && peak=$r
    pending=0
    for i in "${!ids[@]}"; do
      [[ -n "${ids[$i]}" && -z "${done_at[$i]:-}" ]] || continue
      # The job's own "done", not one of its results': the job's fields
      # come before its first nested object or list.
      if curl -s "$url/api/jobs/${ids[$i]}" | grep -q '^{[^[{]*"done":true'; then
        done_at[$i]=$EPOCHREALTIME
      else
        pending=$((pending + 1))
      fi
    done
    sleep 0.1
  done
  echo "phase [$*]: peak RSS ${peak} MB"
  local i=0
  for name in "$@"; do
    if [[ -n "${ids[$i]}" ]]; then
      local st; st=$(curl -s "$url/api/jobs/${ids[$i]}")
      printf '  %-10s %6.1f s  %s\n' "$name" \
        "$(awk -v a="${starts[$i]}" -v b="${done_at[$i]}" 'BEGIN { print b - a }')" \
        "$(grep -o '"error":"[^"]*"' <<<"$st" | sort -u | head -3 | tr '\n' ' ' | cut -c1-300)"
    fi
    i=$((i + 1))
  done
}

for c in "${cases[@]}"; do run_phase "$c"; done
together=()
for c in truncjpeg png4 picbomb; do [[ " ${cases[*]} " == *" $c "* ]] && together+=("$c"); done
((${#together[@]} > 1)) && run_phase "${together[@]}"

t0=$EPOCHREALTIME
while (($(rss_mb) >= 400)); do
  sleep 0.5
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { exit !(b - a > 60) }' && break
done
echo "after the last job: RSS $(rss_mb) MB after $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"

if [[ " ${cases[*]} " == *" truncjpeg "* ]]; then
  /usr/bin/time -f "papertrim-cli on truncjpeg: peak RSS %M KB, %e s" \
    "$build/papertrim-cli" -mode all -o "$tmp/cli" "$tmp/in/truncjpeg.docx" >/dev/null 2>"$tmp/cli.err" || true
  tail -1 "$tmp/cli.err"
fi
