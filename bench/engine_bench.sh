#!/usr/bin/env bash
# The compression engine on a presentation of 40 large pictures (12-20 MP
# photos, A4 300-dpi scans, PNG and JPEG; bench/make_bench_deck.cc):
# papertrim-cli -mode balanced and -mode all under /usr/bin/time -v, then
#   - peak RSS against the model: preloaded picture bytes + workers × the
#     largest decoded picture + 2 × the largest decoded big picture + the
#     program's own memory (peak RSS of the same run on a one-picture deck);
#   - the ratio all / balanced (wall, CPU, peak RSS);
#   - the engine's CPU time per picture against the libjpeg-turbo floor (one
#     decode of each original + one encode per result at its final size,
#     bench/engine_floor.cc).
# Everything it writes stays under BUILD/engine_bench (the deck is made once
# and kept). Needs the targets papertrim-cli, make_bench_deck, engine_floor.
#
#   bench/engine_bench.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
work="$build/engine_bench"
cli="$build/papertrim-cli"
mkdir -p "$work"

if [[ ! -s "$work/deck.pptx" || ! -s "$work/deck.txt" ]]; then
  echo "making the deck (once)..." >&2
  "$build/make_bench_deck" "$work/deck.pptx" "$work/tiny.pptx" >"$work/deck.txt"
fi
declare -A deck
while IFS='=' read -r k v; do deck[$k]=$v; done <"$work/deck.txt"

# run NAME MODE INPUT: results under $work/NAME, figures in $work/NAME.time
run() {
  local name=$1 mode=$2 input=$3
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  echo "running $name (-mode $mode)..." >&2
  /usr/bin/time -v -o "$work/$name.time" "$cli" -mode "$mode" -o "$work/$name" "$input" \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
}
# field NAME: wall seconds, CPU seconds, peak RSS in MB of the run NAME
field() { time_figures "$work/$1.time"; }

run tiny_balanced balanced "$work/tiny.pptx"
run tiny_all all "$work/tiny.pptx"
run balanced balanced "$work/deck.pptx"
run all all "$work/deck.pptx"

echo "measuring the libjpeg-turbo floor..." >&2
"$build/engine_floor" "$work/deck.pptx" "$work/balanced/2-均衡推荐" \
  "$work"/all/[123]-* >"$work/floor.txt"
declare -A fl
while IFS='=' read -r k v; do fl[$k]=$v; done <"$work/floor.txt"

read -r tb_wall tb_cpu tb_rss <<<"$(field tiny_balanced)"
read -r ta_wall ta_cpu ta_rss <<<"$(field tiny_all)"
read -r b_wall b_cpu b_rss <<<"$(field balanced)"
read -r a_wall a_cpu a_rss <<<"$(field all)"

mb() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
pics=${deck[pictures]}
pre=$(mb "${deck[picture_bytes]}")
dec=$(mb "${deck[largest_decoded]}")
big=$(mb "${deck[largest_big_decoded]}")
model() {  # workers constant
  awk -v p="$pre" -v w="$1" -v d="$dec" -v b="$big" -v c="$2" \
    'BEGIN { printf "%.0f", p + w * d + 2 * b + c }'
}
m_b=$(model "${fl[workers_balanced]}" "$tb_rss")
m_a=$(model "${fl[workers_all]}" "$ta_rss")
# "all" with three presets at once, each with its own workers.
m_a3=$(model "$((3 * ${fl[workers_all]}))" "$ta_rss")

floor_dec=$(awk -v a="${fl[decode_jpeg_ms]}" -v b="${fl[decode_png_ms]}" 'BEGIN { print a + b }')
floor_b=$(awk -v d="$floor_dec" -v e="${fl[encode_ms_1]}" 'BEGIN { print d + e }')
floor_a=$(awk -v d="$floor_dec" -v e0="${fl[encode_ms_0]}" -v e1="${fl[encode_ms_1]}" \
  -v e2="${fl[encode_ms_2]}" 'BEGIN { print d + e0 + e1 + e2 }')

echo
echo "deck: $pics pictures (${deck[jpeg]} JPEG, ${deck[png]} PNG), $(mb "${deck[deck_bytes]}") MiB;" \
  "picture bytes $pre MiB; largest decoded $dec MiB; largest decoded big picture $big MiB;" \
  "logical processors ${fl[cpus]}"
printf '%-34s %14s %14s %10s\n' "" "balanced" "all" "all/bal"
printf '%-34s %14s %14s %10s\n' "wall time, s" "$b_wall" "$a_wall" \
  "$(awk -v a="$a_wall" -v b="$b_wall" 'BEGIN { printf "%.2f", a / b }')"
printf '%-34s %14s %14s %10s\n' "CPU time (user+sys), s" "$b_cpu" "$a_cpu" \
  "$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.2f", a / b }')"
printf '%-34s %14s %14s %10s\n' "peak RSS, MiB" "$b_rss" "$a_rss" \
  "$(awk -v a="$a_rss" -v b="$b_rss" 'BEGIN { printf "%.2f", a / b }')"
printf '%-34s %14s %14s\n' "workers (Prepare)" "${fl[workers_balanced]}" "${fl[workers_all]}"
printf '%-34s %14s %14s\n' "one-picture deck peak RSS, MiB" "$tb_rss" "$ta_rss"
printf '%-34s %14s %14s\n' "model peak RSS, MiB" "$m_b" "$m_a"
printf '%-34s %14s %14s\n' "measured / model" \
  "$(awk -v a="$b_rss" -v b="$m_b" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$a_rss" -v b="$m_a" 'BEGIN { printf "%.2f", a / b }')"
printf '%-34s %14s %14s\n' "model, 3 presets x workers, MiB" "-" "$m_a3"
printf '%-34s %14s %14s\n' "results (pictures replaced)" "${fl[encoded_1]}" \
  "$((${fl[encoded_0]} + ${fl[encoded_1]} + ${fl[encoded_2]}))"
printf '%-34s %14s %14s\n' "floor: decode originals, CPU s" \
  "$(awk -v v="$floor_dec" 'BEGIN { printf "%.1f", v / 1000 }')" \
  "$(awk -v v="$floor_dec" 'BEGIN { printf "%.1f", v / 1000 }')"
printf '%-34s %14s %14s\n' "floor: decode + encodes, CPU s" \
  "$(awk -v v="$floor_b" 'BEGIN { printf "%.1f", v / 1000 }')" \
  "$(awk -v v="$floor_a" 'BEGIN { printf "%.1f", v / 1000 }')"
printf '%-34s %14s %14s\n' "engine CPU per picture, ms" \
  "$(awk -v c="$b_cpu" -v n="$pics" 'BEGIN { printf "%.0f", c * 1000 / n }')" \
  "$(awk -v c="$a_cpu" -v n="$pics" 'BEGIN { printf "%.0f", c * 1000 / n }')"
printf '%-34s %14s %14s\n' "floor per picture, ms" \
  "$(awk -v f="$floor_b" -v n="$pics" 'BEGIN { printf "%.0f", f / n }')" \
  "$(awk -v f="$floor_a" -v n="$pics" 'BEGIN { printf "%.0f", f / n }')"
printf '%-34s %14s %14s\n' "engine / floor" \
  "$(awk -v c="$b_cpu" -v f="$floor_b" 'BEGIN { printf "%.1f", c * 1000 / f }')" \
  "$(awk -v c="$a_cpu" -v f="$floor_a" 'BEGIN { printf "%.1f", c * 1000 / f }')"
# "all" costs one preparation and three runs, "balanced" one of each: the
# difference is two runs.
run_cpu=$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { print (a - b) / 2 }')
printf '%-34s %14s %14s\n' "derived: preparation, CPU ms/pic" \
  "$(awk -v b="$b_cpu" -v r="$run_cpu" -v n="$pics" 'BEGIN { printf "%.0f", (b - r) * 1000 / n }')" \
  "(floor $(awk -v d="$floor_dec" -v n="$pics" 'BEGIN { printf "%.0f", d / n }'))"
printf '%-34s %14s %14s\n' "derived: one run, CPU ms/pic" \
  "$(awk -v r="$run_cpu" -v n="$pics" 'BEGIN { printf "%.0f", r * 1000 / n }')" \
  "(floor $(awk -v f="$floor_b" -v n="$pics" 'BEGIN { printf "%.0f", f / n }'))"
if [[ ${fl[not_jpeg_0]:-0} != 0 || ${fl[not_jpeg_1]:-0} != 0 || ${fl[not_jpeg_2]:-0} != 0 ]]; then
  echo "note: results not encoded as JPEG are left out of the floor:" \
    "${fl[not_jpeg_0]} / ${fl[not_jpeg_1]} / ${fl[not_jpeg_2]} (clarity / balanced / extreme)"
fi
