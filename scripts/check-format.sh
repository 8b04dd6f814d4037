#!/usr/bin/env bash
# Checks that the C++ files changed since a base are formatted as
# .clang-format says (whole files, committed and uncommitted changes alike):
#
#   scripts/check-format.sh          base: the merge-base with main (or
#                                    origin/main); on main itself, or without
#                                    it, the files of the last commit
#   scripts/check-format.sh REV      base: REV
#   scripts/check-format.sh --fix    formats those files in place instead
#
# CLANG_FORMAT names the program (clang-format 14, as Debian 12 ships it;
# other versions may disagree on a few lines).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then
  fix=1
  shift
fi
clang_format=${CLANG_FORMAT:-clang-format}

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout; nothing to compare with"
  exit 0
fi

base=${1:-}
if [[ -z $base ]]; then
  for branch in main origin/main; do
    git rev-parse -q --verify "$branch^{commit}" >/dev/null || continue
    merge_base=$(git merge-base HEAD "$branch" || true)
    if [[ -n $merge_base && $merge_base != "$(git rev-parse HEAD)" ]]; then
      base=$merge_base
    fi
    break
  done
fi

# Added, copied, modified or renamed files (deleted ones are gone), by NUL so
# that any name survives.
changed() {
  if [[ -n $base ]]; then
    git diff -z --name-only --diff-filter=ACMR "$base" --
  else
    git diff-tree -z --no-commit-id --name-only -r --root --diff-filter=ACMR HEAD
    git diff -z --name-only --diff-filter=ACMR HEAD --
  fi
}

files=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.cc | *.h | *.cpp | *.hpp) [[ -f $f ]] && files+=("$f") ;;
  esac
done < <(changed | sort -zu)

what="since ${base:-the last commit}"
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-format: no C++ file changed $what"
  exit 0
fi
if [[ $fix -eq 1 ]]; then
  "$clang_format" -i -- "${files[@]}"
  echo "check-format: formatted ${#files[@]} files changed $what"
  exit 0
fi

# One run over all files; each misformatted spot is reported as
# "FILE:LINE:COL: error: code should be clang-formatted".
if out=$("$clang_format" --dry-run --Werror -- "${files[@]}" 2>&1); then
  echo "check-format: ${#files[@]} C++ files changed $what are formatted"
  exit 0
fi
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if [[ -z $bad ]]; then
  echo "$out" >&2  # clang-format itself failed
  exit 1
fi
echo "check-format: $(wc -l <<<"$bad") of ${#files[@]} C++ files changed $what are not formatted:" >&2
sed 's/^/  /' <<<"$bad" >&2
echo "check-format: run clang-format -i on them (or $0 --fix)" >&2
exit 1
