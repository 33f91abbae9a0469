# Sourced by the demos (scripts/demo_*.sh) and the benchmarks that drive the program itself: the
# shell they share. Everything listens on 127.0.0.1 only.
#
#   demo_build <target>...      builds build/ once when it is missing (./build.sh), then the targets;
#                               sets $build, $tidewatch and $stage
#   demo_tmp <name>             makes $tmp; on exit the processes of demo_spawn are stopped and $tmp
#                               removed (kept when $keep is true)
#   demo_spawn <command>...     starts a process in the background and records it for the exit;
#                               $! is its pid
#   demo_stop <pid>             stops one of them now; demo_stop_all stops every one
#   start_cluster_sim [args]    the simulated cluster manager ($cluster_sim, by default
#                               testing/cluster_sim/main.py): sets $sim_pid, $sim_port, and
#                               $sim_kv_port with --kv
#   sim <path> [json]           a call of that simulator (POST with a body, else GET), with the
#                               credentials "user:password" of $sim_auth when set; prints the reply
#   start_backup_agent <staging> <stdout> <stderr>
#                               `tidewatch backup` against the simulator; sets $tw_pid, $stats_port
#   free_port                   prints a port of 127.0.0.1 that was free a moment ago
#   wait_gone <path>...         waits until none of the paths exists (up to $wait_gone_seconds, 10)

demo_build() {
  build=${TW_BUILD_DIR:-build}
  if [ ! -f "$build/build.ninja" ]; then
    # A fresh checkout: install the packages and build everything once.
    echo "== first build (./build.sh)"
    ./build.sh
  fi
  echo "== building $*"
  ninja -C "$build" -j4 "$@" >/dev/null
  tidewatch=$build/backup/cmd/tidewatch/tidewatch
  stage=$build/standin/vorrik/stage/vorrik-stage
}

demo_pids=()
demo_tmp() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-$1-XXXXXX")
  trap demo_cleanup EXIT
}

demo_cleanup() {
  demo_stop_all
  if [ "${keep:-false}" = true ]; then echo "== kept $tmp"; else rm -rf "$tmp"; fi
}

demo_spawn() {
  "$@" &
  demo_pids+=($!)
}

demo_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  # Forgotten, so that the exit never signals a process that took its number meanwhile.
  local pid rest=()
  for pid in "${demo_pids[@]}"; do [ "$pid" = "$1" ] || rest+=("$pid"); done
  demo_pids=("${rest[@]}")
}

demo_stop_all() {
  local pid
  for pid in "${demo_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${demo_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  demo_pids=()
}

start_cluster_sim() {
  local out
  out=$(mktemp "$tmp/sim-XXXXXX.out")
  demo_spawn /usr/bin/python3 "${cluster_sim:-testing/cluster_sim/main.py}" "$@" >"$out"
  sim_pid=$!
  local want=1
  [ "${1:-}" = "--kv" ] && want=2
  for _ in $(seq 200); do
    [ "$(wc -l <"$out")" -ge "$want" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "the simulator ended at its start" >&2; return 1; }
    sleep 0.05
  done
  sim_port=$(sed -n 1p "$out")
  sim_kv_port=$(sed -n 2p "$out")
  [ -n "$sim_port" ] || { echo "the simulator printed no port" >&2; return 1; }
}

sim() {
  /usr/bin/python3 - "$sim_port" "${sim_auth:-}" "$@" <<'PY'
import base64, sys, urllib.request
port, auth, path, body = sys.argv[1], sys.argv[2], sys.argv[3], (sys.argv[4] if len(sys.argv) > 4 else None)
req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), method="POST" if body is not None else "GET",
                             data=body.encode() if body is not None else None)
if auth:
    req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
sys.stdout.write(urllib.request.urlopen(req, timeout=30).read().decode())
PY
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_backup_agent() {
  stats_port=$(free_port)
  echo "== starting: tidewatch backup -b $1 -l 127.0.0.1:$sim_port --ipv4 required --ipv6 optional -s $stats_port"
  WARDEN_REVRPC_URL="http://127.0.0.1:$sim_port/_revrpc" demo_spawn \
    "$tidewatch" backup -b "$1" -l "127.0.0.1:$sim_port" --ipv4 required --ipv6 optional -s "$stats_port" \
    >"$2" 2>"$3" </dev/null
  tw_pid=$!
}

wait_gone() {
  local end=$((SECONDS + ${wait_gone_seconds:-10})) p
  for p in "$@"; do
    while [ -e "$p" ]; do
      [ $SECONDS -lt $end ] || { echo "still there after ${wait_gone_seconds:-10} s: $p" >&2; return 1; }
      sleep 0.02
    done
  done
}
