# Sourced by the benchmarks that run memcaslap against Debian's memcached on 127.0.0.1 next to a
# driver of ours: `memcached_bench_setup <driver target> [--no-server]` checks both tools, builds
# the driver in build/ (or $TW_BUILD_DIR, switching its benchmarks on) and sets $driver, makes $tmp
# (removed on exit with the server), and unless told not to starts memcached and sets $port.
# `memcaslap_sets <key size> <value size> <seconds> <connections>` then runs the baseline against
# $port, sets only, and sets $baseline to its sets per second.

memcached_bench_setup() {
  local tool
  for tool in /usr/bin/memcached /usr/bin/memcaslap; do
    [ -x "$tool" ] || { echo "$tool is missing (Debian packages memcached and libmemcached-tools)" >&2; exit 1; }
  done

  local build=${TW_BUILD_DIR:-build}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BENCH=ON >/dev/null
  elif ! grep -q '^TW_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
    cmake -B "$build" -DTW_BENCH=ON >/dev/null
  fi
  ninja -C "$build" -j4 "$1" >/dev/null
  driver=$build/bench/$1

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-memd-bench-XXXXXX")
  mc_pid=""
  trap memcached_bench_cleanup EXIT
  [ "${2:-}" = --no-server ] || memcached_bench_start
}

memcached_bench_cleanup() {
  [ -z "$mc_pid" ] || { kill "$mc_pid" 2>/dev/null || true; wait "$mc_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}

# Memcached cannot report an ephemeral port: take one that was free a moment ago, and another when
# the server exits at once because the port was taken meanwhile. Ready once it accepts.
memcached_bench_start() {
  local user=() attempt end
  [ "$(id -u)" -ne 0 ] || user=(-u nobody)
  for attempt in 1 2 3 4 5; do
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    /usr/bin/memcached -U 0 -l 127.0.0.1 -p "$port" -m 1024 -c 4096 "${user[@]}" >"$tmp/memcached.log" 2>&1 &
    mc_pid=$!
    end=$((SECONDS + 10))
    while kill -0 "$mc_pid" 2>/dev/null && [ $SECONDS -lt $end ]; do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      sleep 0.01
    done
    kill "$mc_pid" 2>/dev/null || true
    wait "$mc_pid" 2>/dev/null || true
    mc_pid=""
  done
  echo "memcached did not start:" >&2
  cat "$tmp/memcached.log" >&2
  exit 1
}

memcaslap_sets() {
  # memcaslap's distribution file: one key length, one value length, sets only (0 set, 1 get).
  cat >"$tmp/memcaslap.cfg" <<CFG
key
$1 $1 1
value
$2 $2 1
cmd
0 1
1 0
CFG
  /usr/bin/memcaslap --binary -s "127.0.0.1:$port" -F "$tmp/memcaslap.cfg" -t "${3}s" -T "$4" -c "$4" \
    >"$tmp/memcaslap.out" 2>&1 || { cat "$tmp/memcaslap.out" >&2; exit 1; }
  # Its summary line: "Run time: 10.0s Ops: 2406543 TPS: 240613 Net_rate: 22.9M/s".
  baseline=$(sed -n 's/^Run time: .* TPS: \([0-9]*\) .*/\1/p' "$tmp/memcaslap.out" | tail -1)
  [ -n "$baseline" ] || { echo "no TPS in memcaslap's output:" >&2; cat "$tmp/memcaslap.out" >&2; exit 1; }
}
