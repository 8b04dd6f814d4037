#!/usr/bin/env bash
# What "balanced" makes of every package of the shared corpus: input and
# result bytes per package and in total (a package without a result counts
# as unchanged). Compare two builds by running it with each papertrim-cli.
#
#   bench/corpus_sizes.sh build/papertrim-cli [OUT_DIR]
set -euo pipefail
cli=$(realpath "$1")
out=${2:-$(mktemp -d)}
corpus=$(cd "$(dirname "$0")/../../shared/corpus" && pwd)
mkdir -p "$out"
total_in=0
total_out=0
for f in "$corpus"/docx/*.docx "$corpus"/xlsx/*.xlsx "$corpus"/pptx/*.pptx; do
  name=$(basename "$f")
  dir="$out/$name"
  rm -rf "$dir" && mkdir -p "$dir"
  "$cli" -mode balanced -o "$dir" "$f" > "$dir/log.txt" 2>&1 || true
  result=$(find "$dir" -name "*均衡版*" -type f | head -1)
  in=$(stat -c %s "$f")
  res=$in
  [ -n "$result" ] && res=$(stat -c %s "$result")
  printf '%s\t%d\t%d\n' "$name" "$in" "$res"
  total_in=$((total_in + in))
  total_out=$((total_out + res))
done
printf 'TOTAL\t%d\t%d\tsaved %d\n' "$total_in" "$total_out" $((total_in - total_out))
