#!/usr/bin/env bash
# Builds the release benchmarks and prints their figures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/bench"
# The compiler cache serves every clone of the tree, wherever it lies: paths under the tree are
# hashed relative to it and the working directory is left out.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
for b in "$build"/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
