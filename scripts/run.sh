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
cmake --build "$build" --target vexa vexa-devserver -j"$(nproc)" >&2
exec "$build/vexa" "$@"
