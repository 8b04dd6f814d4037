#!/usr/bin/env bash
# papertrim-cli on a folder of real documents: the corpus's .docx, .xlsx and
# .pptx (../shared/corpus, as its MANIFEST.tsv lists them; encrypted and
# damaged ones left out) copied into a temporary tree, then
#   papertrim-cli -r TREE -j 1   and   -j 2
# under /usr/bin/time -v, each into a fresh output folder, and a third run
# over the first one's output (everything skipped). Prints wall time, CPU
# time and peak RSS of each, and how many results each made; figures only,
# nothing fails on a timing or on a document the engine refuses.
#
#   bench/cli_batch_bench.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
cli="$build/papertrim-cli"
corpus=${PT_CORPUS_DIR:-../shared/corpus}
if [[ ! -f "$corpus/MANIFEST.tsv" ]]; then
  echo "cli_batch_bench: no corpus at $corpus, skipped" >&2
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=0
bytes=0
while IFS=$'\t' read -r file _ _ _ features; do
  case "$file" in
    docx/*.docx | xlsx/*.xlsx | pptx/*.pptx) ;;
    *) continue ;;
  esac
  [[ " $features " == *" encrypted "* || " $features " == *" damaged "* ]] && continue
  [[ -f "$corpus/$file" ]] || continue
  mkdir -p "$tmp/in/$(dirname "$file")"
  cp "$corpus/$file" "$tmp/in/$file"
  files=$((files + 1))
  bytes=$((bytes + $(stat -c %s "$corpus/$file")))
done < <(tail -n +2 "$corpus/MANIFEST.tsv")

# run NAME ARGS...: figures in $tmp/NAME.time, lines in $tmp/NAME.out/.err
run() {
  local name=$1
  shift
  echo "running $name..." >&2
  local status=0
  /usr/bin/time -v -o "$tmp/$name.time" "$cli" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" ||
    status=$?
  echo "$status" >"$tmp/$name.status"
}
# figures NAME: wall seconds, CPU seconds, peak RSS in MB of the run NAME
figures() { time_figures "$tmp/$1.time"; }

run j1 -r "$tmp/in" -j 1 -json -o "$tmp/out1"
run j2 -r "$tmp/in" -j 2 -json -o "$tmp/out2"
run resume -r "$tmp/in" -j 2 -json -o "$tmp/out1"

echo
echo "corpus tree: $files documents, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB;" \
  "logical processors $(nproc)"
printf '%-22s %8s %8s %10s %8s %8s %8s %6s\n' "" "wall, s" "CPU, s" "peak, MiB" \
  "results" "skipped" "errors" "exit"
for name in j1 j2 resume; do
  read -r wall cpu rss <<<"$(figures "$name")"
  made=$(grep -c '"skipped":false' "$tmp/$name.out" || true)
  skipped=$(grep -c '"skipped":true' "$tmp/$name.out" || true)
  errors=$(grep -c '"error":' "$tmp/$name.out" || true)
  label=$name
  [[ $name == j1 ]] && label="-j 1"
  [[ $name == j2 ]] && label="-j 2"
  [[ $name == resume ]] && label="-j 2, run again"
  printf '%-22s %8s %8s %10s %8s %8s %8s %6s\n' "$label" "$wall" "$cpu" "$rss" \
    "$made" "$skipped" "$errors" "$(cat "$tmp/$name.status")"
done
