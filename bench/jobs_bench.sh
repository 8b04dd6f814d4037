#!/usr/bin/env bash
# Figures of the job routes of the built service on loopback (never fails on
# a timing):
#   (a) cache hit: from the end of the second upload of the same document to
#       the first preset entry in "压缩中", polling /api/jobs/<id> tightly
#       (the resolution is one status round trip, given beside it);
#   (b) an "all" job on a picture-heavy document with and without a client
#       polling its status at about 200 requests per second (wrk, two
#       connections paced by a Lua delay): job durations, the slowdown and
#       the service's CPU time;
#   (c) upload of a 300 MB package (hashed while written) against cp and
#       sha256sum of the same file.
# The service runs with a private TMPDIR; the documents are generated there
# and removed at the end.
#   bench/jobs_bench.sh [build-dir] [pictures]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pictures=${2:-40}
corpus=${PT_CORPUS_DIR:-../shared/corpus}
corpus=$(cd "$corpus" 2>/dev/null && pwd) || { echo "no corpus (set PT_CORPUS_DIR)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)"; exit 1; }
[[ -f "$corpus/docx/tika_2pic.docx" ]] || { echo "no corpus at $corpus (set PT_CORPUS_DIR)"; exit 1; }

tmp=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

TMPDIR=$tmp "$build/papertrim" -port 0 -nobrowser >"$tmp/out" 2>&1 &
pid=$!
url=""
while [[ -z "$url" ]]; do
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/out" || true)
done
port=${url##*:}
until curl -sf -o /dev/null "$url/"; do :; done

# ms_between A B: milliseconds between two $EPOCHREALTIME readings (read
# directly, never through a subshell, so that no fork is timed).
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }

# status ID: the job's status JSON through bash's own socket (no process
# start per request).
status() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/jobs/%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' \
    "$1" "$port" >&3
  IFS= read -r -d '' -u 3 reply || true
  exec 3<&-
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

# upload FILE MODE: the job identifier.
upload() {
  curl -s -F "file=@$1" -F "mode=$2" "$url/api/compress" | jq -r .id
}

# wait_done ID STEP_SECONDS
wait_done() {
  until status "$1" | grep -q '"done":true,'; do sleep "$2"; done
}

# A Word document with N distinct photos: the two photos of tika_2pic.docx,
# each copy made unique by bytes after its end-of-image marker.
make_doc() {
  local n=$1 out=$2
  local dir="$tmp/doc$n"
  mkdir -p "$dir"
  (cd "$dir" && unzip -q "$corpus/docx/tika_2pic.docx")
  local rels="" body=""
  for ((i = 1; i <= n; i++)); do
    cp "$dir/word/media/image$(( (i % 2) + 1 )).jpeg" "$dir/word/media/p$i.jpeg.tmp"
    head -c 64 /dev/urandom >>"$dir/word/media/p$i.jpeg.tmp"
    rels+="<Relationship Id=\"rIdP$i\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/p$i.jpeg\"/>"
    body+="<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"5486400\" cy=\"3657600\"/><wp:docPr id=\"$((100 + i))\" name=\"p$i\"/><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:blipFill><a:blip r:embed=\"rIdP$i\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>"
  done
  for ((i = 1; i <= n; i++)); do mv "$dir/word/media/p$i.jpeg.tmp" "$dir/word/media/p$i.jpeg"; done
  printf '%s' "$rels" >"$dir/rels.txt"
  printf '%s' "$body" >"$dir/body.txt"
  # Insert the relationships and the paragraphs (after <w:body>).
  awk -v f="$dir/rels.txt" 'BEGIN { getline r <f } { sub(/<\/Relationships>/, r "</Relationships>"); print }' \
    "$dir/word/_rels/document.xml.rels" >"$dir/r.tmp" && mv "$dir/r.tmp" "$dir/word/_rels/document.xml.rels"
  awk -v f="$dir/body.txt" 'BEGIN { getline b <f } { sub(/<w:body>/, "<w:body>" b); print }' \
    "$dir/word/document.xml" >"$dir/d.tmp" && mv "$dir/d.tmp" "$dir/word/document.xml"
  rm -f "$dir/rels.txt" "$dir/body.txt"
  (cd "$dir" && zip -q -0 -r "$out" '[Content_Types].xml' _rels docProps word)
  rm -rf "$dir"
}

doc="$tmp/heavy.docx"
echo "making a document with $pictures photos..." >&2
make_doc "$pictures" "$doc"
printf 'document: %d photos, %.1f MB\n' "$pictures" "$(awk -v s="$(stat -c %s "$doc")" 'BEGIN { print s / 1e6 }')"

# (a) Cache hit to the first compressing entry.
first=$(upload "$doc" balanced)
wait_done "$first" 0.1
second=$(upload "$doc" balanced)
t0=$EPOCHREALTIME
polls=0
until [[ $(status "$second") == *"\"stage\":\"压缩中"* ]]; do polls=$((polls + 1)); done
t1=$EPOCHREALTIME
wait_done "$second" 0.1
hit_ms=$(ms_between "$t0" "$t1")
# One status round trip on the idle service, for scale (median of 21).
for ((i = 0; i < 21; i++)); do
  a=$EPOCHREALTIME; status "$second" >/dev/null; b=$EPOCHREALTIME
  ms_between "$a" "$b"; echo
done | sort -n | sed -n 11p >"$tmp/rtt"
rtt_ms=$(<"$tmp/rtt")

# (b) "all" with and without polling, alternating (quiet, polled, quiet,
# polled, quiet) because other work on the machine moves single runs by
# several per cent; the service's own CPU time is the steadier figure. Each
# run uploads a fresh copy so that none takes the analysis from the cache.
cat >"$tmp/pace.lua" <<'EOF'
function delay() return 9 end
EOF
# cpu_ticks: user + system time of the service so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
tick=$(getconf CLK_TCK)
# run_all quiet|poll: appends "wall_ms cpu_s [req/s latency]" to $tmp/b.<kind>.
run_all() {
  local copy="$tmp/run.docx" id t_start t_end c_start c_end wrk_pid=""
  cp "$doc" "$copy"
  # One more small part: a different hash, the same pictures.
  (cd "$tmp" && printf '%s' "$RANDOM$RANDOM" >run.txt && zip -q "$copy" run.txt && rm -f run.txt)
  c_start=$(cpu_ticks)
  t_start=$EPOCHREALTIME
  id=$(upload "$copy" all)
  if [[ $1 == poll ]]; then
    # wrk stops on SIGINT and still prints its figures.
    wrk -t1 -c2 -d600s --latency -s "$tmp/pace.lua" "$url/api/jobs/$id" >"$tmp/wrk.txt" 2>&1 &
    wrk_pid=$!
  fi
  wait_done "$id" 0.05
  t_end=$EPOCHREALTIME
  if [[ -n "$wrk_pid" ]]; then
    kill -INT "$wrk_pid"
    wait "$wrk_pid" || true
  fi
  c_end=$(cpu_ticks)
  rm -f "$copy"
  {
    printf '%s %s' "$(ms_between "$t_start" "$t_end")" \
      "$(awk -v a="$c_start" -v b="$c_end" -v t="$tick" 'BEGIN { printf "%.2f", (b - a) / t }')"
    if [[ -n "$wrk_pid" ]]; then
      awk '/Requests\/sec/ { r = $2 } /^    Latency/ { l = $2 } END { printf " %s %s", r, l }' \
        "$tmp/wrk.txt"
    fi
    echo
  } >>"$tmp/b.$1"
}
for kind in quiet poll quiet poll quiet; do run_all "$kind"; done
# median COLUMN FILE; list COLUMN FILE
median() { awk -v c="$1" '{ print $c }' "$2" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
list() { awk -v c="$1" '{ printf "%s%s", (NR > 1 ? ", " : ""), $c }' "$2"; }
quiet_ms=$(median 1 "$tmp/b.quiet")
polled_ms=$(median 1 "$tmp/b.poll")
quiet_cpu=$(median 2 "$tmp/b.quiet")
polled_cpu=$(median 2 "$tmp/b.poll")
slowdown=$(awk -v q="$quiet_ms" -v p="$polled_ms" 'BEGIN { printf "%+.1f", (p / q - 1) * 100 }')
cpu_extra=$(awk -v q="$quiet_cpu" -v p="$polled_cpu" 'BEGIN { printf "%+.1f", (p / q - 1) * 100 }')

# (c) 300 MB upload against cp.
big="$tmp/big.docx"
mkdir -p "$tmp/bigpkg/word"
printf '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>' \
  >"$tmp/bigpkg/[Content_Types].xml"
printf '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body/></w:document>' \
  >"$tmp/bigpkg/word/document.xml"
head -c 300000000 /dev/urandom >"$tmp/bigpkg/word/blob.bin"
(cd "$tmp/bigpkg" && zip -q -0 -r "$big" '[Content_Types].xml' word)
rm -rf "$tmp/bigpkg"
size=$(stat -c %s "$big")
cat "$big" >/dev/null  # both measurements read from the page cache
t0=$EPOCHREALTIME
big_id=$(upload "$big" clean)
t1=$EPOCHREALTIME
up_ms=$(ms_between "$t0" "$t1")
wait_done "$big_id" 0.2
t0=$EPOCHREALTIME
cp "$big" "$tmp/big.copy"
t1=$EPOCHREALTIME
cp_ms=$(ms_between "$t0" "$t1")
t0=$EPOCHREALTIME
sha256sum "$big" >/dev/null
t1=$EPOCHREALTIME
sha_ms=$(ms_between "$t0" "$t1")
rm -f "$big" "$tmp/big.copy"

echo
echo "| measurement | figure |"
echo "|---|---|"
echo "| (a) cache hit: upload end to first \"压缩中\" entry | $hit_ms ms ($polls polls before) |"
echo "| (a) one status round trip, idle service (median) | $rtt_ms ms |"
echo "| (b) \"all\" job, no polling: median wall (runs) | $quiet_ms ms ($(list 1 "$tmp/b.quiet")) |"
echo "| (b) \"all\" job, polled: median wall (runs) | $polled_ms ms ($(list 1 "$tmp/b.poll")) |"
echo "| (b) polling rate (wrk), status latency while the job runs | $(list 3 "$tmp/b.poll") req/s; $(list 4 "$tmp/b.poll") |"
echo "| (b) slowdown with polling (median wall) | $slowdown % |"
echo "| (b) service CPU per job, quiet / polled: medians (runs) | $quiet_cpu s / $polled_cpu s ($cpu_extra %; runs $(list 2 "$tmp/b.quiet") / $(list 2 "$tmp/b.poll")) |"
awk -v s="$size" -v u="$up_ms" -v c="$cp_ms" -v h="$sha_ms" 'BEGIN {
  printf "| (c) upload of %.0f MB (hashed while written) | %.0f ms, %.0f MB/s |\n", s / 1e6, u, s / 1e6 / (u / 1000)
  printf "| (c) cp of the same file | %.0f ms, %.0f MB/s |\n", c, s / 1e6 / (c / 1000)
  printf "| (c) upload / cp | %.2f |\n", u / c
  printf "| (c) sha256sum of the same file | %.0f ms, %.0f MB/s |\n", h, s / 1e6 / (h / 1000) }'
