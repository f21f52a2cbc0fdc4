#!/usr/bin/env bash
# Installs what building and testing vexa needs, and only what is missing.
# Safe to run again: with everything present it changes nothing and asks no registry.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git ripgrep
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libzip-dev
  libcpp-httplib-dev libboost-dev libsodium-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev nodejs chromium
  clang-19 libclang-rt-19-dev  # the fuzz targets: libFuzzer and its sanitizer runtimes
  podman mmdebstrap runc python3-kubernetes  # the container image and the Kubernetes manifests
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Some node builds carry npm inside the nodejs package; Debian's own needs the npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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
