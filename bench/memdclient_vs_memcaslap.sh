#!/usr/bin/env bash
# The key-value client next to memcaslap (binary protocol), each pair measured in the same run
# against the same server, with the same key and value sizes, keys, duration and connections:
#   (a) the connection client (bench/quillon_memdclient_bench.cc) against Debian's memcached,
#       SET:GET 1:9, with as many connections as memcaslap and one request in flight on each, as
#       memcaslap keeps (aim: at least 1.2 times memcaslap);
#   (b) the same connections pipelined, `depth` requests in flight on each (aim: at least 2 times
#       memcaslap's figure of (a));
#   (c) the agent's whole path (bench/quillon_agent_bench.cc: bootstrap, multiplexer, deadline
#       timers) against the key-value sink (bench/kv_sink), sets only, next to memcaslap's sets into
#       the same sink, with the same connections and one request in flight on each (aim: at least
#       1.0).
# Each figure is the best of three runs; the runs of all figures take turns, and the machine's load
# average is printed before each. For (a) it also prints how many processors memcached used beside
# memcaslap and beside the client: near four, its worker threads are all busy, and (a) then
# measures the server's cost of a request rather than the client's.
#
#   bench/memdclient_vs_memcaslap.sh [seconds (default 10)] [memcaslap threads (default 4)]
#                                    [connections (default 64)] [depth of (b) (default 16)]
#
# Our clients have a read thread per connection; memcaslap spreads its connections over its
# threads. Builds the drivers in build/ (or $TW_BUILD_DIR), switching its benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
threads=${2:-4}
connections=${3:-64}
depth=${4:-16}
runs=3
key_size=16
value_size=32
set_share=0.1  # SET:GET 1:9
window_k=1     # thousands of distinct keys per connection (memcaslap's -w, which needs the suffix)
keys=$((connections * window_k * 1000))

. bench/memcached_run.sh
memcached_bench_setup quillon_memdclient_bench
ninja -C "${TW_BUILD_DIR:-build}" -j4 quillon_agent_bench kv_sink_server >/dev/null
bin=${TW_BUILD_DIR:-build}/bench

sink_pid=""
trap '[ -z "$sink_pid" ] || { kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null; }; memcached_bench_cleanup' EXIT
"$bin/kv_sink_server" >"$tmp/sink.out" &
sink_pid=$!
for _ in $(seq 500); do [ -s "$tmp/sink.out" ] && break; sleep 0.01; done
sink_port=$(head -1 "$tmp/sink.out")
[ -n "$sink_port" ] || { echo "the sink did not start" >&2; exit 1; }

# memcaslap's distribution file: one key length, one value length, the command mix (0 set, 1 get).
cat >"$tmp/mix.cfg" <<EOF
key
$key_size $key_size 1
value
$value_size $value_size 1
cmd
0 $set_share
1 $(/usr/bin/python3 -c "print(round(1 - $set_share, 6))")
EOF
cat >"$tmp/sets.cfg" <<EOF
key
$key_size $key_size 1
value
$value_size $value_size 1
cmd
0 1
1 0
EOF

# memcaslap <port> <config>: its operations per second.
memcaslap() {
  /usr/bin/memcaslap --binary -s "127.0.0.1:$1" -F "$2" -t "${seconds}s" -T "$threads" -c "$connections" \
    -w "${window_k}k" >"$tmp/memcaslap.out" 2>&1 || { cat "$tmp/memcaslap.out" >&2; exit 1; }
  # Its summary line: "Run time: 10.0s Ops: 2406543 TPS: 240613 Net_rate: 22.9M/s".
  local tps
  tps=$(sed -n 's/^Run time: .* TPS: \([0-9]*\) .*/\1/p' "$tmp/memcaslap.out" | tail -1)
  [ -n "$tps" ] || { echo "no TPS in memcaslap's output:" >&2; cat "$tmp/memcaslap.out" >&2; exit 1; }
  echo "$tps"
}
# ops <driver> <args...>: the driver's operations per second.
ops() {
  local out
  out=$("$@" --seconds "$seconds" --key-size "$key_size" --value-size "$value_size" --keys "$keys") ||
    { echo "$1 failed" >&2; exit 1; }
  sed -n 's/^ops\/s: \([0-9]*\)$/\1/p' <<<"$out"
}
max() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }
# memcached keeps four worker threads (its default): once they are busy, (a) measures the server,
# not the client. mc_cpus <name> <command...> runs the command and adds how many processors
# memcached used in the middle of it (from 0.3 to 0.7 of the run), in hundredths, to
# $tmp/mc_cpus.<name>.
hz=$(getconf CLK_TCK)
mc_ticks() { awk '{print $14 + $15}' "/proc/$mc_pid/stat"; }
mc_cpus() {
  local name=$1 pid s0 t0
  shift
  "$@" >"$tmp/mc_out" &
  pid=$!
  sleep "$(/usr/bin/python3 -c "print($seconds * 0.3)")"
  t0=$(date +%s%N) s0=$(mc_ticks)
  sleep "$(/usr/bin/python3 -c "print($seconds * 0.4)")"
  echo $((($(mc_ticks) - s0) * 100 * 1000000000 / hz / ($(date +%s%N) - t0))) >>"$tmp/mc_cpus.$name"
  wait "$pid" || return 1
  cat "$tmp/mc_out"
}
most_cpus() { sort -n "$tmp/mc_cpus.$1" | tail -1 | awk '{printf "%.2f", $1 / 100}'; }

base_mix=0 client_one=0 client_pipe=0 base_sink=0 agent=0
for ((r = 1; r <= runs; r++)); do
  echo "run $r of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  base_mix=$(max "$base_mix" "$(mc_cpus memcaslap memcaslap "$port" "$tmp/mix.cfg")")
  client_one=$(max "$client_one" "$(mc_cpus client ops "$driver" --port "$port" --connections "$connections" \
    --in-flight "$connections" --set-share "$set_share")")
  client_pipe=$(max "$client_pipe" "$(ops "$driver" --port "$port" --connections "$connections" \
    --in-flight $((connections * depth)) --set-share "$set_share")")
  base_sink=$(max "$base_sink" "$(memcaslap "$sink_port" "$tmp/sets.cfg")")
  agent=$(max "$agent" "$(ops "$bin/quillon_agent_bench" --port "$sink_port" --connections "$connections" \
    --in-flight "$connections")")
done

echo "${seconds} s a run, best of $runs; $connections connections; $keys keys of $key_size bytes; values of" \
  "$value_size bytes; memcaslap with $threads threads"
echo "(a), (b): memcached on 127.0.0.1:$port, SET share $set_share; processors memcached used" \
  "(most of any run): $(most_cpus memcaslap) beside memcaslap, $(most_cpus client) beside (a)"
printf "  %-66s %10d ops/s\n" "memcaslap --binary, 1 request in flight on each connection:" "$base_mix"
printf "  %-66s %10d ops/s\n" "(a) memdClient, 1 request in flight on each connection:" "$client_one"
printf "  %-66s %10d ops/s\n" "(b) memdClient, $depth requests in flight on each connection:" "$client_pipe"
echo "(c): the key-value sink on 127.0.0.1:$sink_port, sets only"
printf "  %-66s %10d ops/s\n" "memcaslap --binary, 1 request in flight on each connection:" "$base_sink"
printf "  %-66s %10d ops/s\n" "(c) agent (bootstrap, multiplexer, deadlines), 1 in flight on each:" "$agent"
/usr/bin/python3 - "$client_one" "$client_pipe" "$base_mix" "$agent" "$base_sink" <<'PY'
import sys
one, pipe, base, agent, sink = map(float, sys.argv[1:])
print("ratio (a) memdClient / memcaslap:           %.2f (aim: 1.2 or more)" % (one / base))
print("ratio (b) memdClient pipelined / memcaslap: %.2f (aim: 2 or more)" % (pipe / base))
print("ratio (c) agent / memcaslap, into the sink: %.2f (aim: 1.0 or more)" % (agent / sink))
PY
