#!/usr/bin/env bash
# Installs what is missing, builds the release binary (and vexa-devserver beside it)
# incrementally, then runs vexa with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" --runtime >&2
build="$root/build/release"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF >/dev/null
fi
# The compiler cache serves every clone of the tree, wherever it lies: paths under the tree are
# hashed relative to it and the working directory is left out. Only the build sees these.
CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true \
  cmake --build "$build" --target vexa vexa-devserver -j"$(nproc)" >&2
exec "$build/vexa" "$@"
