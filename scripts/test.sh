#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then, when that passed, builds the
# fuzz targets and runs each for a short bounded time (VEXA_FUZZ_SECONDS each, default 10;
# 0 leaves them out). Arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${VEXA_TEST_BUILD_DIR:-$root/build/asan}"
# The compiler cache serves every clone of the tree, wherever it lies: paths under the tree are
# hashed relative to it and the working directory is left out.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_WERROR="$werror" \
  -DVEXA_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")
fuzz_seconds="${VEXA_FUZZ_SECONDS:-10}"
if [[ "$fuzz_seconds" != 0 ]]; then
  "$root/scripts/fuzz.sh" -q -t "$fuzz_seconds"
fi
