#!/usr/bin/env bash
# Smoke test of the vexa container image (scripts/container/build-image.sh): the version and
# doctor run in it without a network, it runs as the unprivileged user with HOME on a volume,
# and a worker in it, polling a vexa-devserver on 127.0.0.1, ends cleanly and promptly on
# `podman stop` (SIGTERM). Prints the image size and the median start time of five runs.
#   tests/container/smoke.sh IMAGE DEVSERVER
# Exits 0 when every check passed, 1 when one failed.
set -euo pipefail
image=$1
devserver=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CONTAINERS_CONF="$root/scripts/container/containers.conf"
work=$(mktemp -d)
server_pid=""
container=""
cleanup() {
  [[ -n "$container" ]] && podman rm -f -t 0 "$container" >/dev/null 2>&1 || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  podman volume rm -f "vexa-smoke-$$" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "container smoke: FAIL: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do (($(date +%s) < deadline)) || return 1; sleep 0.1; done
}

version=$(podman run --rm --network none "$image" --version) || fail "--version exited $?"
[[ "$version" == "vexa "* ]] || fail "--version printed '$version'"

status=0
podman run --rm --network none "$image" doctor --json >"$work/doctor.json" || status=$?
# The image holds no engine and reaches no server, so doctor reports problems (1); git, rg,
# libcurl and the kernel socket directory of the unprivileged user must be fine.
((status <= 1)) || fail "doctor --json exited $status"
python3 - "$work/doctor.json" <<'EOF' || fail "doctor --json: $(cat "$work/doctor.json")"
import json, sys
checks = {c["name"]: c for c in json.load(open(sys.argv[1]))["checks"]}
assert checks["git"]["status"] == "ok" and checks["rg"]["status"] == "ok", checks
assert "cannot load libcurl" not in checks["server"]["detail"], checks["server"]
assert checks["socket_dir"]["status"] == "ok" and "uid 10001" in checks["socket_dir"]["detail"]
EOF

config=$(podman image inspect "$image" \
  --format '{{.Config.User}} {{json .Config.Volumes}} {{json .Config.Entrypoint}}')
[[ "$config" == 'vexa {"/home/vexa":{}} ["/usr/bin/vexa"]' ]] || fail "image config: $config"
uid=$(podman run --rm --network none --entrypoint /usr/bin/id "$image" -u)
[[ "$uid" != 0 ]] || fail "runs as root"

# A worker polling a devserver (its scripted model the engine), stopped with SIGTERM while it
# waits for tasks.
"$devserver" --data "$work/data" --token smoke --port 0 --model >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 20 grep -q 'listening on' "$work/server.log" || fail "devserver did not start"
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -n1)
container=$(podman run -d --network host -v "vexa-smoke-$$:/home/vexa" \
  -e VT_CODER_SESSION_ENGINE=llama.cpp -e "VT_LLAMA_CPP_BASE_URL=$url/v1" \
  -e VT_LLAMA_CPP_MODEL=vexa-scripted \
  "$image" --worker --no-update --server "$url" --api-key smoke)
wait_for 30 bash -c "podman logs '$container' 2>&1 | grep -q 'polling for tasks'" ||
  fail "worker did not start: $(podman logs "$container" 2>&1 | tail -n 5)"
start=$(now_ms)
podman stop -t 10 "$container" >/dev/null
stopped=$(($(now_ms) - start))
# The worker's own part: from the stop request to its exit, without podman's clean-up after it.
finished=$(podman inspect --format '{{.State.FinishedAt.UnixMilli}}' "$container")
took=$((finished - start))
code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
echo "container smoke: SIGTERM to exit ${took} ms (podman stop ${stopped} ms), exit status $code"
[[ "$code" == 0 ]] ||
  fail "worker exited $code on SIGTERM: $(podman logs "$container" 2>&1 | tail -n 5)"
((took < 5000)) || fail "worker took ${took} ms to end on SIGTERM"
home=$(podman volume inspect --format '{{.Mountpoint}}' "vexa-smoke-$$")
[[ "$(stat -c %u "$home")" == "$uid" ]] || fail "the home volume is not the worker's own"

size=$(podman image inspect --format '{{.Size}}' "$image")
times=()
for _ in 1 2 3 4 5; do
  start=$(now_ms)
  podman run --rm --network none "$image" --version >/dev/null
  times+=($(($(now_ms) - start)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "container smoke: ok; image $((size / 1000000)) MB, --version in ${median} ms (median of 5)"
