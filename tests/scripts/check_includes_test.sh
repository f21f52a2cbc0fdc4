#!/usr/bin/env bash
# The module-map check passes on the tree and names the file and line of planted bad includes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check="$root/scripts/check-includes.sh"
"$check" "$root" || { echo "FAIL: the tree itself breaks the module map"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$root/src" "$tmp/src"
printf '#include "bridge/kernel_ipc.h"\n' >>"$tmp/src/git/run_git.cpp"
printf '#include "tests/support/test_env.h"\n' >>"$tmp/src/core/files.h"
printf '#include "api/client.h"\n' >>"$tmp/src/api/records/records.cpp"
line_git=$(wc -l <"$tmp/src/git/run_git.cpp")
line_core=$(wc -l <"$tmp/src/core/files.h")
line_rec=$(wc -l <"$tmp/src/api/records/records.cpp")

if out=$("$check" "$tmp" 2>&1); then
  echo "FAIL: planted includes passed the check"
  exit 1
fi
want=(
  "src/git/run_git.cpp:$line_git: includes \"bridge/kernel_ipc.h\": git may not include bridge"
  "src/core/files.h:$line_core: includes \"tests/support/test_env.h\": nothing under src/ but a test includes tests/"
  "src/api/records/records.cpp:$line_rec: includes \"api/client.h\": api/records may not include api"
)
for w in "${want[@]}"; do
  grep -qxF "$w" <<<"$out" || { printf 'FAIL: missing line: %s\ngot:\n%s\n' "$w" "$out"; exit 1; }
done
