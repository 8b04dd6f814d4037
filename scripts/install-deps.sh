#!/usr/bin/env bash
# Installs what Papertrim needs to build, run and test, when it is missing.
#
#   scripts/install-deps.sh build   libraries and tools to build and run the service
#   scripts/install-deps.sh package the build group, plus what `make package` runs:
#                                   dpkg-shlibdeps (the Depends of the .deb) and file
#   scripts/install-deps.sh test    the above, plus what the tests drive: LibreOffice
#                                   (the independent reader), Chromium (page tests)
#                                   with Chinese and emoji fonts for its screenshots,
#                                   poppler (page counts), Node.js/npm, clang (fuzzing,
#                                   the lock and header checks), clang-format,
#                                   Tesseract (the independent reader of legibility),
#                                   and, for the test of the installed .deb, curl,
#                                   groff and the validator of desktop entries
#   scripts/install-deps.sh bench   the above, plus load tools for the benchmarks
#
# Debian/Ubuntu only (apt-get, as root or through sudo). It asks apt only for
# packages that are not installed yet, so a second run costs a second or two.
#
# On macOS the same stack comes from Homebrew: the README lists it.
set -euo pipefail

group=${1:-build}

build_pkgs=(
  g++ cmake ninja-build make pkg-config ca-certificates
  libzip-dev libcpp-httplib-dev libcurl4-openssl-dev libpugixml-dev libre2-dev
  nlohmann-json3-dev libssl-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev
  libgif-dev libtiff-dev libstb-dev libfmt-dev libexpected-dev libimagequant-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xdg-utils
)
test_pkgs=(
  zip unzip poppler-utils python3
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  chromium nodejs npm
  fonts-wqy-zenhei fonts-noto-color-emoji
  clang libclang-rt-14-dev libomp-dev clang-format
  tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-eng
  desktop-file-utils groff-base curl
)
package_pkgs=(dpkg-dev file)
bench_pkgs=(wrk time)

case "$group" in
  build) want=("${build_pkgs[@]}") ;;
  package) want=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
  test) want=("${build_pkgs[@]}" "${package_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) want=("${build_pkgs[@]}" "${package_pkgs[@]}" "${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|package|test|bench]" >&2; exit 2 ;;
esac

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: no apt-get here; install the packages listed in $0 by hand" >&2
  exit 0
fi

missing=()
for p in "${want[@]}"; do
  # node and npm may come from elsewhere than Debian's packages; a working
  # command is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: need root or sudo for: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
