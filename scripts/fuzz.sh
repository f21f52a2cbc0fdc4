#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 and runs each for a bounded time.
#   scripts/fuzz.sh                      # every target, 300 s each
#   scripts/fuzz.sh -t 30 sse_fuzz       # one target, 30 s
#   scripts/fuzz.sh -q -t 10             # quick: unoptimised build (half the build time), as
#                                        # scripts/test.sh runs it
# New inputs the fuzzer finds are kept in <build>/corpus/<target> for the next run; the seeds
# in fuzz/corpus/<target> are only read. A crash, leak, timeout or broken property leaves its
# input in <build>/artifacts/, prints how to replay it and makes the script exit 1.
# VEXA_FUZZ_BUILD_DIR overrides the build folder (default build/fuzz, build/fuzz-quick with -q).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=300
optimize=ON
while getopts "qt:" opt; do
  case $opt in
    q) optimize=OFF ;;
    t) seconds=$OPTARG ;;
    *) echo "usage: scripts/fuzz.sh [-q] [-t seconds-per-target] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz: -t needs a positive number of seconds" >&2; exit 2; }

default_build=$root/build/fuzz
[[ $optimize == OFF ]] && default_build=$root/build/fuzz-quick
build="${VEXA_FUZZ_BUILD_DIR:-$default_build}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# The compiler cache serves every clone of the tree, wherever it lies: paths under the tree are
# hashed relative to it and the working directory is left out.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -DVEXA_FUZZ=ON -DVEXA_FUZZ_OPTIMIZE=$optimize \
  -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/artifacts" "$build/logs"
# One process per target, as many at once as there are processors; -timeout catches an input that
# hangs a reader. Each target's exit status lands in <build>/logs/<target>.status.
run_target() {
  local t=$1 work="$build/corpus/$1" log="$build/logs/$1.log" rc=0
  mkdir -p "$work"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.status"
}
jobs_max=$(nproc)
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.status"
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  run_target "$t" &
done
wait
passed=0
failed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  log="$build/logs/$t.log"
  if [[ "$(cat "$build/logs/$t.status" 2>/dev/null)" == 0 ]]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1)
    echo "fuzz: $t ok (${runs:-?} runs in ${seconds}s, ${cov:-cov: ?}, corpus $(find "$work" -type f | wc -l) files)"
    passed=$((passed + 1))
  else
    echo "fuzz: $t FAILED; the end of $log:"
    tail -n 40 "$log" | sed 's/^/  /'
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    [[ -n "$artifact" ]] && echo "  replay: $build/fuzz/$t $artifact"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
