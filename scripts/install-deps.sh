#!/usr/bin/env bash
# scripts/install-deps.sh [--runtime | --test | --print-test-set]
# Installs what is missing, and only that. --runtime: what building, packaging and running vexa
# needs (scripts/run.sh). --test (the default): that plus the test tool chain (scripts/test.sh):
# GoogleTest, Google Benchmark, Chromium, clang for the fuzz targets, node with the MCP client
# SDK and OpenCode, and jq for the package test. --print-test-set lists the Debian packages only
# --test adds, one a line, and installs nothing.
# Safe to run again: with everything present it changes nothing and asks no registry.
# Measured on a fresh bookworm root (mmdebstrap --variant=apt, 89 packages, 170 MB) on a loaded
# two-core machine: --runtime adds 106 packages (620 MB) in 3.5 min; --test adds 658 packages
# (1.8 GB) in 11.5 min, before its npm installs (OpenCode's node_modules alone is 409 MB).
set -euo pipefail

# dpkg-dev (from build-essential) and file make the package's Depends line.
packages=(
  build-essential cmake pkg-config ccache git ripgrep file
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libzip-dev
  libboost-dev libsodium-dev libfmt-dev
)
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev nodejs chromium jq
  clang-19 libclang-rt-19-dev  # the fuzz targets: libFuzzer and its sanitizer runtimes
  podman mmdebstrap runc python3-kubernetes  # the container image and the Kubernetes manifests
)

mode=test
case "${1:-}" in
  --runtime) mode=runtime ;;
  --test | "") packages+=("${test_packages[@]}") ;;
  --print-test-set)
    printf '%s\n' "${test_packages[@]}" npm
    exit 0
    ;;
  *)
    echo "usage: install-deps.sh [--runtime | --test | --print-test-set]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Some node builds carry npm inside the nodejs package; Debian's own needs the npm package.
if [[ $mode == test ]] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[[ $mode == test ]] || exit 0

# The MCP client SDK that the bridge tests drive `vexa mcp-stdio` with, installed beside its
# test script and never committed.
mcp_client="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/mcp_client"
if [[ ! -f "$mcp_client/node_modules/@modelcontextprotocol/sdk/package.json" ]]; then
  echo "install-deps: installing the MCP client SDK into tests/mcp_client"
  npm install --prefix "$mcp_client" --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null
fi

# The OpenCode program the engine tests start and drive, pinned, installed into the test tree
# and never committed.
opencode_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/opencode"
if [[ ! -x "$opencode_dir/node_modules/.bin/opencode" ]]; then
  echo "install-deps: installing OpenCode into tests/opencode"
  npm install --prefix "$opencode_dir" --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null
fi
