#!/usr/bin/env bash
# Soak test, not part of CI: builds vexa and the soak driver optimised (build/release), runs the
# real worker against the fake coordination server and the fake Ollama for many short plan
# tasks and prints its resident memory every few tasks, then whether it stayed flat.
#   scripts/soak.sh                      # 1000 tasks, a sample every 50
#   scripts/soak.sh -n 200 -e 10
#   scripts/soak.sh -f 20                # a fault of the fault table every 20th task
# Exits 0 when memory and descriptors stayed flat and every task was reported once (and did not
# fail, unless its fault explains it), 1 when not, 2 when the run broke.
# VEXA_SOAK_BUILD_DIR overrides the build folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tasks=1000
every=50
faults=0
while getopts "n:e:f:" opt; do
  case $opt in
    n) tasks=$OPTARG ;;
    e) every=$OPTARG ;;
    f) faults=$OPTARG ;;
    *) echo "usage: scripts/soak.sh [-n tasks] [-e sample-every] [-f fault-every]" >&2; exit 2 ;;
  esac
done
build="${VEXA_SOAK_BUILD_DIR:-$root/build/release}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_SANITIZE=OFF -DVEXA_TESTS=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexa soak_driver >/dev/null
exec "$build/soak_driver" --vexa "$build/vexa" --tasks "$tasks" --sample-every "$every" \
  --fault-every "$faults"
