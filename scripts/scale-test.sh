#!/usr/bin/env bash
# Scale test on one machine: several vexa containers (host network, a home volume each) take
# tasks from one vexa-devserver with its scripted model. Passes when every task was taken once,
# done once and reported by exactly one worker; prints how many tasks each worker did.
#   scripts/scale-test.sh [-w workers] [-n tasks] [-i image]   # default 4 workers, 40 tasks
# Without -i it builds the image first (scripts/container/build-image.sh, cached). Needs the
# release build: build/release/vexa and vexa-devserver. Exits 0 on success, 1 on a failed
# check, 2 when the run broke.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
workers=4
tasks=40
image=""
while getopts "w:n:i:" opt; do
  case $opt in
    w) workers=$OPTARG ;;
    n) tasks=$OPTARG ;;
    i) image=$OPTARG ;;
    *) echo "usage: scripts/scale-test.sh [-w workers] [-n tasks] [-i image]" >&2; exit 2 ;;
  esac
done
devserver="$root/build/release/vexa-devserver"
[[ -n "$image" ]] || image=$(VEXA_SKIP_EXPORT=1 "$root/scripts/container/build-image.sh" | tail -n1)
export CONTAINERS_CONF="$root/scripts/container/containers.conf"
work=$(mktemp -d)
server_pid=""
containers=()
cleanup() {
  local c
  for c in "${containers[@]}"; do podman rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
broke() { echo "scale-test: $*" >&2; exit 2; }
count() { grep -c "$1" "$work/server.log" || true; }

start=$(date +%s)
data="$work/data"
for i in $(seq 1 "$tasks"); do echo "Add greeting $i"; done >"$work/titles"
"$devserver" --data "$data" --token scale --port 0 --model --stdin <"$work/titles" \
  >"$work/server.log" 2>&1 &
server_pid=$!
deadline=$((start + 30))
until (($(count 'created task') >= tasks)); do
  (($(date +%s) < deadline)) ||
    broke "devserver did not queue $tasks tasks: $(tail -n3 "$work/server.log")"
  sleep 0.2
done
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -n1)
server_home=$(sed -n 's/^vexa-devserver: worker home \([^ ]*\) .*/\1/p' "$work/server.log")
# The project remotes are plain paths the workers clone and push to: mount them at the same
# path, owned by the image's user.
chown -R 10001:10001 "$data/git"
for w in $(seq 1 "$workers"); do
  home="$work/home-$w"
  mkdir -p "$home/.vntrl"
  cp "$server_home/.vntrl/config.json" "$home/.vntrl/"
  chown -R 10001:10001 "$home"
  containers+=("$(podman run -d --network host -v "$home:/home/vexa" -v "$data/git:$data/git" \
    -e VT_CODER_SESSION_ENGINE=llama.cpp -e "VT_LLAMA_CPP_BASE_URL=$url/v1" \
    -e VT_LLAMA_CPP_MODEL=vexa-scripted \
    "$image" --worker --no-update)")
done
deadline=$(($(date +%s) + 60 + 10 * tasks))
until (($(count 'done task') + $(count 'failed task') >= tasks)); do
  (($(date +%s) < deadline)) || broke "only $(count 'done task') of $tasks tasks done in time"
  sleep 0.5
done
took=$(($(date +%s) - start))

for w in $(seq 1 "$workers"); do
  podman logs "${containers[w - 1]}" >"$work/worker-$w.log" 2>&1
done
failed=0
for id in $(seq 1 "$tasks"); do
  taken=$(grep -c "dequeued task $id\b" "$work/server.log" || true)
  done_count=$(grep -c "done task $id\b" "$work/server.log" || true)
  starters=$(grep -c ": starting task $id \[" "$work"/worker-*.log | grep -vc ':0$' || true)
  reporters=$(grep -c ": task $id complete" "$work"/worker-*.log | grep -vc ':0$' || true)
  if [[ "$taken/$done_count/$starters/$reporters" != 1/1/1/1 ]]; then
    echo "scale-test: task $id taken $taken, done $done_count, started by $starters and" \
      "completed by $reporters workers" >&2
    failed=1
  fi
done
line="scale-test: $tasks tasks on $workers workers in ${took}s; per worker:"
total=0
for w in $(seq 1 "$workers"); do
  n=$(grep -c ': task [0-9]* complete' "$work/worker-$w.log" || true)
  line+=" $n"
  total=$((total + n))
done
echo "$line (sum $total)"
((total == tasks)) || failed=1
# What one worker process used, for the resource requests of its pod: peak resident memory and
# CPU time (its git and shell children are not counted).
for c in "${containers[@]}"; do
  pid=$(podman inspect --format '{{.State.Pid}}' "$c")
  hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$pid/stat")
  echo "scale-test: worker ${c:0:12}: peak RSS $((hwm / 1024)) MiB, CPU ${cpu}s in ${took}s"
done
for c in "${containers[@]}"; do podman stop -t 10 "$c" >/dev/null; done
exit "$failed"
