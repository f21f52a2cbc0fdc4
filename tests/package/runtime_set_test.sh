#!/usr/bin/env bash
# tests/package/runtime_set_test.sh BUILD_DIR
# Shows that a release build (and its package) needs nothing that only the test set of
# scripts/install-deps.sh brings: no file of those packages is a header the compiler read, a
# library or program the build links or runs, or a path CMake found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:?usage: runtime_set_test.sh BUILD_DIR}")
[[ -f "$build/CMakeCache.txt" ]] || { echo "FAIL: $build is no CMake build directory" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-runtime-set.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The files the test-only packages own on this machine (directories are shared, so left out).
while read -r p; do
  dpkg-query -L "$p" 2>/dev/null || true
done < <("$root/scripts/install-deps.sh" --print-test-set) |
  while read -r f; do if [[ -f "$f" && "$f" != /usr/share/doc/* ]]; then echo "$f"; fi; done |
  sort -u >"$scratch/test-set"
if [[ ! -s "$scratch/test-set" ]]; then
  echo "runtime set: no test-set package is installed here, nothing to compare"
  exit 0
fi

# Every absolute path the build recorded for the targets it has now (a directory configured
# with tests before keeps their stale files): compiler dependency files, link and compile
# lines, custom commands, and what CMake found.
targets=()
while read -r dir; do if [[ -d "$dir" ]]; then targets+=("$dir"); fi; done \
  <"$build/CMakeFiles/TargetDirectories.txt"
depfiles=$(find "${targets[@]}" -name '*.d' | wc -l)
((depfiles > 0)) || { echo "FAIL: $build has no compiler dependency files" >&2; exit 1; }
{
  cat "$build/CMakeCache.txt"
  find "${targets[@]}" \( -name '*.d' -o -name link.txt -o -name flags.make -o -name build.make \) \
    -type f -print0 | xargs -0 cat
} | tr ' \t\\:;="' '\n' | grep '^/' | sort -u >"$scratch/used"

if comm -12 "$scratch/test-set" "$scratch/used" >"$scratch/both" && [[ -s "$scratch/both" ]]; then
  echo "FAIL: the release build in $build uses files of the test set:" >&2
  head -n 20 "$scratch/both" >&2
  exit 1
fi
echo "runtime set: the release build reads no file of the test set ($depfiles dependency files," \
  "$(wc -l <"$scratch/test-set") test-set files)"
