#!/usr/bin/env bash
# tests/package/package_test.sh DEB
# Checks a built Debian package the way a user meets it: its control fields and file list, then
# the binary unpacked into a scratch root (dpkg -x), run for --version and `doctor --json` with
# a fresh HOME, and the manual page and completions it carries against that binary's own help.
set -euo pipefail
deb=$(realpath "${1:?usage: package_test.sh path/to/vexa_VERSION_ARCH.deb}")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Control fields: name, version in the file name, and the programs the worker runs.
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ "$(dpkg-deb -f "$deb" Package)" == vexa ]] || fail "Package is not vexa"
[[ "$(basename "$deb")" == "vexa_${version}_${arch}.deb" ]] ||
  fail "file name $(basename "$deb") is not vexa_${version}_${arch}.deb"
depends=$(dpkg-deb -f "$deb" Depends)
for need in git ripgrep libcurl4 libzip4 libc6; do
  # Whole entries of the comma-separated list, with or without a version.
  grep -Eq "(^|, )${need}( \(|,|$)" <<<"$depends" || fail "Depends lacks $need: $depends"
done

# Files: everything at its Debian path, and nothing of the development tools.
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/vexa ./usr/share/man/man1/vexa.1.gz \
  ./usr/share/bash-completion/completions/vexa ./usr/share/zsh/vendor-completions/_vexa \
  ./usr/share/fish/vendor_completions.d/vexa.fish ./usr/share/doc/vexa/README.md; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
grep -q devserver <<<"$contents" && fail "package carries the development server"

# The installed binary runs from the scratch root.
dpkg -x "$deb" "$scratch/root"
vexa="$scratch/root/usr/bin/vexa"
out=$("$vexa" --version) || fail "vexa --version exited $?"
[[ "$out" == "vexa ${version} ("*")" ]] || fail "vexa --version printed \"$out\", want vexa ${version} (...)"

# doctor with a fresh HOME and a server on a closed loopback port: it runs every check, reports
# the unreachable server as a failure, and its exit status says whether worker mode can start.
mkdir "$scratch/home" "$scratch/tmp" && mkdir -m 0700 "$scratch/run"
set +e
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch/tmp" \
  env -u XDG_CONFIG_HOME -u VT_API_KEY "$vexa" doctor --json --server http://127.0.0.1:1 \
  >"$scratch/doctor.json" 2>"$scratch/doctor.err"
rc=$?
set -e
shape='(.ok | type == "boolean") and (.server == "http://127.0.0.1:1")
  and (.problems == ([.checks[] | select(.status == "fail")] | length))
  and (.ok == (.problems == 0))
  and all(.checks[]; (keys == ["detail", "fix", "name", "status"])
                     and (.status | IN("ok", "warn", "fail")))
  and ([.checks[] | select(.name == "git" or .name == "rg") | .status] == ["ok", "ok"])
  and ([.checks[] | select(.name == "server") | .status] == ["fail"])'
if ! jq -e "$shape" "$scratch/doctor.json" >/dev/null; then
  fail "doctor --json printed an unexpected document: $(head -c 2000 "$scratch/doctor.json")"
fi
[[ $rc -eq 1 ]] || fail "doctor exited $rc with an unreachable server, want 1 ($(cat "$scratch/doctor.err"))"

# The manual page has a section for every command the usage text lists.
manpage=$(gzip -dc "$scratch/root/usr/share/man/man1/vexa.1.gz") || fail "manual page unreadable"
grep -q '^\.TH VEXA 1 .*vexa '"${version}" <<<"$manpage" || fail "manual page lacks its .TH line"
commands=$("$vexa" --help | sed -n 's/^  vexa \([a-z][a-z-]*\).*/\1/p' | sort -u)
[[ -n "$commands" ]] || fail "vexa --help lists no command"
for c in $commands; do
  grep -qxF ".SS vexa $c" <<<"$manpage" || fail "manual page lacks the command $c"
done

# The completions are the installed binary's own, and the bash one parses.
share="$scratch/root/usr/share"
cmp -s "$share/bash-completion/completions/vexa" <("$vexa" completion bash) ||
  fail "bash completion differs from vexa completion bash"
cmp -s "$share/zsh/vendor-completions/_vexa" <("$vexa" completion zsh) ||
  fail "zsh completion differs from vexa completion zsh"
cmp -s "$share/fish/vendor_completions.d/vexa.fish" <("$vexa" completion fish) ||
  fail "fish completion differs from vexa completion fish"
bash -n "$share/bash-completion/completions/vexa" || fail "bash completion does not parse"

if ((failures)); then
  echo "package test: $failures check(s) failed for $(basename "$deb")" >&2
  exit 1
fi
echo "package test: $(basename "$deb") ok ($(stat -c %s "$deb") bytes; Depends: $depends)"
