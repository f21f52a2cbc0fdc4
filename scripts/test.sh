#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then, when that passed, builds the
# fuzz targets and runs each for a short bounded time (VEXA_FUZZ_SECONDS each, default 10;
# 0 leaves them out); then builds the Debian package from the release build and checks it
# (tests/package; VEXA_PACKAGE=0 leaves it out); last checks the Kubernetes manifests and builds
# and smoke-tests the container image (skipped with a line saying why where podman cannot run).
# Arguments go to ctest.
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
# The Debian package, from the release build scripts/run.sh also uses (VEXA_PACKAGE=0 leaves it
# out): built with nothing of the test tool chain, unpacked into a scratch root and run.
if [[ "${VEXA_PACKAGE:-1}" != 0 ]]; then
  release="$root/build/release"
  cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF >/dev/null
  cmake --build "$release" --target package -j"$(nproc)" >"$release/package.log" 2>&1 ||
    { tail -n 40 "$release/package.log"; exit 1; }
  "$root/tests/package/runtime_set_test.sh" "$release"
  "$root/tests/package/package_test.sh" \
    "$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$release/package.log")"
fi
# Deployment: the Kubernetes manifests checked offline, then the container image built from
# Debian packages and smoke-tested with the release binary, unless podman cannot run here.
"$root/tests/deploy/validate_manifests.py" --vexa "$build/vexa" --self-test
"$root/tests/deploy/validate_manifests.py" --vexa "$build/vexa"
if CONTAINERS_CONF="$root/scripts/container/containers.conf" podman info >/dev/null 2>&1; then
  [[ -f "$root/build/release/CMakeCache.txt" ]] || cmake -S "$root" -B "$root/build/release" \
    -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" -j"$(nproc)" --target vexa vexa-devserver >/dev/null
  image=$("$root/scripts/container/build-image.sh" | tail -n1)
  "$root/tests/container/smoke.sh" "$image" "$root/build/release/vexa-devserver"
else
  echo "test.sh: container image skipped: podman cannot run here"
fi
