#!/usr/bin/env bash
# The Debian package as a user gets it (usage: run.sh BUILD_DIR VERSION):
# cpack makes it from the build folder, apt-get installs it into this system
# (so every Depends must be met by the distribution's packages), the
# installed service serves its page on a real socket, and dpkg removes the
# package again. Installing needs root: without it, or when a papertrim
# package is installed already (the test removes what it installed and
# nothing else), it exits 77, which CTest reports as skipped.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR VERSION}" && pwd)
version=${2:?usage: run.sh BUILD_DIR VERSION}

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ -f $build/CPackConfig.cmake ]] ||
  skip "$build makes no package (a Debug or sanitized build)"
{ command -v apt-get && command -v dpkg-deb; } >/dev/null ||
  skip "no apt-get/dpkg here: the package is for Debian and Ubuntu"
[[ $(id -u) -eq 0 ]] || skip "installing the package needs root"

# What the package installs, with mode and owner.
expected_files="755 root:root /usr/bin/papertrim
755 root:root /usr/bin/papertrim-cli
644 root:root /usr/share/applications/papertrim.desktop
644 root:root /usr/share/icons/hicolor/scalable/apps/papertrim.svg
644 root:root /usr/share/man/man1/papertrim-cli.1.gz"

work=
pid=
installed=0
cleanup() {
  local status=$?
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if ((installed)); then
    if ! dpkg --purge papertrim >/dev/null 2>&1; then
      echo "FAIL: could not remove the package papertrim" >&2
      status=1
    fi
  fi
  [[ -z $work ]] || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Runs of this test from other build folders install the same package: one
# at a time (the empty lock file stays, as lock files do).
exec 9>/tmp/papertrim-deb-test.lock
flock -w 300 9 || fail "another run of this test kept its lock for 5 minutes"
if [[ $(dpkg-query -W -f='${Status}' papertrim 2>/dev/null || true) == *" installed" ]]; then
  skip "a papertrim package is installed on this system; remove it to run this test"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/papertrim-deb-test.XXXXXX")
chmod 755 "$work" # apt reads the .deb as its own unprivileged user

echo "--- cpack in $build"
(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/pkg/papertrim_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb"): $(ls "$work/pkg")"

# The libraries come from dpkg-shlibdeps (libc6 is there only through it),
# the browser opener is declared by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for want in xdg-utils libc6 libstdc++6 libzip; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks $want: $depends"
done

echo "--- apt-get install $(basename "$deb")"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get could not install the package"; }

got_files=$(dpkg -L papertrim | while read -r f; do
  if [[ -f $f ]]; then stat -c '%a %U:%G %n' "$f"; fi
done | sort -k3)
[[ $got_files == "$expected_files" ]] ||
  fail "the package installed"$'\n'"$got_files"$'\n'"instead of"$'\n'"$expected_files"
for exe in /usr/bin/papertrim /usr/bin/papertrim-cli; do
  [[ $(file -b "$exe") == *", stripped"* ]] || fail "$exe is not stripped: $(file -b "$exe")"
done

echo "--- the desktop entry and the manual page"
desktop=/usr/share/applications/papertrim.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate refused $desktop"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[[ -x /usr/bin/$exec_name ]] || fail "Exec=$exec_name names no installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -f /usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon=$icon names no installed icon"

man=/usr/share/man/man1/papertrim-cli.1.gz
page=$(zcat "$man") || fail "$man is not gzip"
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 <<<"$page") ||
  fail "groff could not read $man"
[[ -z $warnings ]] || fail "groff warns about $man: $warnings"
# Every option the installed program lists has its item in the page.
help=$(/usr/bin/papertrim-cli -h) || fail "papertrim-cli -h failed"
options=$(sed -n 's/^  -\([a-z]*\).*/\1/p' <<<"$help")
(($(wc -w <<<"$options") >= 5)) || fail "found no options in papertrim-cli -h:"$'\n'"$help"
missing=
for o in $options; do
  grep -qE "^\.[BIR]+ \\\\-$o( |$)" <<<"$page" || missing+=" -$o"
done
[[ -z $missing ]] || fail "the manual page lacks$missing"

# Its own TMPDIR: one service runs per user, found through a lock under it.
echo "--- the installed papertrim, and its page"
mkdir "$work/tmp"
TMPDIR=$work/tmp /usr/bin/papertrim -nobrowser -port 0 >"$work/service.log" 2>&1 &
pid=$!
url=
for _ in $(seq 100); do
  url=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$work/service.log" || true)
  [[ -n $url ]] && break
  kill -0 "$pid" 2>/dev/null ||
    { cat "$work/service.log"; pid=; fail "the installed papertrim ended at its start"; }
  sleep 0.1
done
[[ -n $url ]] || { cat "$work/service.log"; fail "the installed papertrim named no URL in 10 s"; }

reply=$(curl -sS --max-time 10 -o "$work/page.html" -w '%{http_code} %{content_type}' "$url/") ||
  fail "could not fetch $url/"
[[ $reply == "200 text/html"* ]] || fail "GET $url/ answered $reply"
title=$(grep -o -m1 '<title>[^<]*</title>' "$work/page.html" || true)
[[ $title == *Papertrim* ]] || fail "GET $url/ is not Papertrim's page (title: ${title:-none})"

echo "--- dpkg --purge papertrim"
kill "$pid"
wait "$pid" || true
pid=
dpkg --purge papertrim >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg could not remove the package"; }
installed=0
while read -r _ _ f; do
  [[ ! -e $f ]] || fail "removing the package left $f"
done <<<"$expected_files"
echo "PASS: $(basename "$deb") installs, serves its page at $url/ and removes cleanly"
