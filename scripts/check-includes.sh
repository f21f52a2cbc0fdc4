#!/usr/bin/env bash
# Checks the module map: every `#include "x/..."` under <root>/src must follow an allowed arrow.
# Prints one line per offending include (file:line: what and why) and exits 1 when there is any.
#   scripts/check-includes.sh [root]
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src --include='*.h' --include='*.cpp' |
awk '
BEGIN {
  # module -> the modules it may include besides itself and core (ARCHITECTURE.md, section 1).
  allow["core"] = ""
  allow["runtime"] = ""
  allow["api/records"] = ""
  allow["api"] = "api/records"
  allow["git"] = "api/records"
  allow["bridge"] = "runtime api api/records"
  allow["engines"] = "bridge runtime git api api/records"
  allow["browser"] = "api api/records"
  allow["setup"] = "engines api api/records"
  allow["worker"] = "engines browser bridge runtime git api api/records"
  allow["cli"] = "api api/records bridge browser engines git runtime setup worker"
  allow["main.cpp"] = "cli"
  bad = 0
}
function module_of(p) {
  if (p ~ /^api\/records\//) return "api/records"
  if (index(p, "/") == 0) return p
  return substr(p, 1, index(p, "/") - 1)
}
{
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  if (index(inc, "/") == 0) next
  rel = substr(file, 5)
  from = module_of(rel); to = module_of(inc)
  if (to == "core" || to == from) next
  if (to == "tests") {
    if (rel ~ /_test\.cpp$/) next
    printf "%s:%s: includes \"%s\": nothing under src/ but a test includes tests/\n", file, line, inc
    bad = 1; next
  }
  if (!(from in allow)) {
    printf "%s:%s: includes \"%s\": %s is not in the module map\n", file, line, inc, from
    bad = 1; next
  }
  n = split(allow[from], list, " ")
  for (i = 1; i <= n; i++) if (list[i] == to) next
  printf "%s:%s: includes \"%s\": %s may not include %s\n", file, line, inc, from, to
  bad = 1
}
END { exit bad }
' || { echo "check-includes: the includes above break the module map (ARCHITECTURE.md, section 1)" >&2; exit 1; }
