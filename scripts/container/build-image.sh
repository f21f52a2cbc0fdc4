#!/usr/bin/env bash
# Builds the vexa container image without any registry: mmdebstrap makes a Debian bookworm
# root filesystem from Debian packages only (cached by its package list outside the clone),
# podman adds the release binary to it from deploy/container/Containerfile (FROM scratch), and
# the image is exported as an OCI archive under build/container/ (never committed).
#   scripts/container/build-image.sh [BINARY]      # default: build/release/vexa
# Prints the image name on its last line of standard output. VEXA_IMAGE names the image
# (default localhost/vexa:dev); VEXA_SKIP_EXPORT=1 leaves the OCI archive out.
#
# Facts measured on this kind of machine:
# - Packages: podman mmdebstrap runc. The runtime must be runc: crun refuses the machine's
#   mixed cgroup setup. scripts/container/containers.conf (passed with CONTAINERS_CONF) says
#   runtime = "runc" and sets default_ulimits nofile=20000, nproc=32768, because the sandbox
#   lacks CAP_SYS_RESOURCE and podman's defaults exceed the hard limits.
# - Network: --network none, or --network host to reach a server on 127.0.0.1. Never podman's
#   default bridge network: it takes a private address range, and only loopback traffic is
#   allowed here.
# - The root filesystem takes 2.5-4 minutes the first time (from http://deb.debian.org/debian);
#   the image builds in about 15 s after that.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
image="${VEXA_IMAGE:-localhost/vexa:dev}"
out_dir="$root/build/container"
cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/vexa"
mirror="${VEXA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

# The Debian packages that hold the shared libraries BINARY links, one a line.
library_packages() {
  local lib path pkg
  ldd "$1" | awk '/=> \//{print $3}' | while read -r lib; do
    # With the merged /usr, ldd's path and dpkg's may differ by the /usr prefix.
    for path in "$lib" "${lib#/usr}" "/usr$lib" "$(readlink -f "$lib")"; do
      if pkg=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n "$pkg" ]]; then
        echo "$pkg"
        break
      fi
    done
  done | sort -u
}

# Makes (or reuses) the root filesystem tar for the package list in $packages; prints its path.
build_rootfs() {
  local -a opts=(
    --variant=minbase --format=tar --skip=output/dev
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
    --customize-hook='chroot "$1" useradd --create-home --uid 10001 --user-group vexa'
    --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*'
  )
  local key tar
  key=$(printf '%s\n' "$packages" "${opts[@]}" "$mirror" | sha256sum | cut -c1-16)
  tar="$cache_dir/rootfs-$key.tar"
  if [[ ! -s "$tar" ]]; then
    mkdir -p "$cache_dir"
    rm -f "$tar.partial"  # what an interrupted build left
    echo "build-image: building the root filesystem ($tar)" >&2
    mmdebstrap --quiet "${opts[@]}" --include="$(tr '\n' ',' <<<"$packages")" \
      bookworm "$tar.partial" "$mirror" >&2
    mv "$tar.partial" "$tar"
  fi
  echo "$tar"
}

# Puts vexa into the build context; the one place to change when the image takes a package.
stage_vexa() { install -m 0755 "$1" "$2/vexa"; }

binary="${1:-$root/build/release/vexa}"
[[ -x "$binary" ]] || { echo "build-image: no binary at $binary" >&2; exit 1; }
# libcurl and libzip are loaded at run time (dlopen), so ldd does not list them.
packages=$(printf '%s\n' git ripgrep ca-certificates libcurl4 libzip4 $(library_packages "$binary") |
  sort -u)
rootfs=$(build_rootfs)

context="$out_dir/context"
rm -rf "$context" && mkdir -p "$context"
ln "$rootfs" "$context/rootfs.tar" 2>/dev/null || cp "$rootfs" "$context/rootfs.tar"
stage_vexa "$binary" "$context"
export CONTAINERS_CONF="$root/scripts/container/containers.conf"
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
podman build --quiet --pull=never --network none -f "$root/deploy/container/Containerfile" \
  -t "$image" "$context" >/dev/null
# The image this build replaced, now untagged; kept while a container still uses it.
current=$(podman image inspect --format '{{.Id}}' "$image")
if [[ -n "$previous" && "$previous" != "$current" ]]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
if [[ "${VEXA_SKIP_EXPORT:-}" != 1 ]]; then
  rm -f "$out_dir/vexa-image.oci.tar"
  podman save --quiet --format oci-archive -o "$out_dir/vexa-image.oci.tar" "$image" >&2
fi
rm -rf "$context"
echo "$image"
