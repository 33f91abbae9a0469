#!/usr/bin/env bash
# The SDK's key-value layer next to the core client's own calls, in the same run against one
# key-value sink (bench/kv_sink, its GET answering with a value of the run's size), with the same
# keys, 256-byte values, nine gets to one set, connections, workers and duration
# (bench/plover_kv_bench.cc):
#   core: the agent's Get and Set with completion callbacks, `in flight` requests in flight;
#   SDK:  Connect, the bucket's default collection, the default tracer and meter, and `in flight`
#         caller threads, each a blocking Get or an Upsert of a raw JSON message;
#   bulk: the same collection from one thread, batches of 100 of those gets and upserts through Do.
# Prints both rates and their ratio (aim: at least 0.9), and the peak anonymous resident memory of
# each side, run in a process of its own (bench/restore/peak_rss.py), for N and 4N operations
# (aim: within 10 % of each other: memory flat in the number of operations).
#
#   bench/plover_kv_vs_core.sh [seconds (default 10)] [in flight (default 16)] [connections (default 1)]
#                              [N operations (default 1000000)]
#
# Each figure is the best of three runs (the peak the highest); the sides take turns, and the
# machine's load average is printed before each run. Builds the driver and the sink in build/ (or
# $TW_BUILD_DIR, switching its benchmarks on).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
in_flight=${2:-16}
connections=${3:-1}
ops=${4:-1000000}
runs=3
value_size=256

build=${TW_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BENCH=ON >/dev/null
elif ! grep -q '^TW_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -B "$build" -DTW_BENCH=ON >/dev/null
fi
ninja -C "$build" -j4 plover_kv_bench kv_sink_server >/dev/null
bin=$build/bench

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-plover-kv-XXXXXX")
sink_pid=""
trap '[ -z "$sink_pid" ] || { kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null; }; rm -rf "$tmp"' EXIT
"$bin/kv_sink_server" --value-size "$value_size" >"$tmp/sink.out" &
sink_pid=$!
for _ in $(seq 500); do [ -s "$tmp/sink.out" ] && break; sleep 0.01; done
sink_port=$(head -1 "$tmp/sink.out")
[ -n "$sink_port" ] || { echo "the sink did not start" >&2; exit 1; }

driver=("$bin/plover_kv_bench" --port "$sink_port" --value-size "$value_size" --in-flight "$in_flight"
  --connections "$connections")

# rate <side>: the side's operations per second over $seconds, or 0 with its error in $tmp/<side>.err.
rate() {
  local out
  if out=$("${driver[@]}" --side "$1" --seconds "$seconds" 2>"$tmp/$1.err"); then
    sed -n 's/^ops\/s: \([0-9]*\)$/\1/p' <<<"$out"
  else
    echo 0
  fi
}
# peak <side> <operations>: the side's peak RssAnon in KiB for that many operations, or 0 with its
# error in $tmp/<side>.err.
peak() {
  if /usr/bin/python3 bench/restore/peak_rss.py "$tmp/peak.log" -- "${driver[@]}" --side "$1" --ops "$2" \
    >"$tmp/peak.out"; then
    sed -n 's/^peak RssAnon KiB: //p' "$tmp/peak.out"
  else
    grep -v '^ops/s' "$tmp/peak.log" >"$tmp/$1.err" || true
    echo 0
  fi
}
max() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }

core=0 sdk=0 bulk=0 core_n=0 core_4n=0 sdk_n=0 sdk_4n=0
for ((r = 1; r <= runs; r++)); do
  echo "run $r of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  core=$(max "$core" "$(rate core)")
  sdk=$(max "$sdk" "$(rate sdk)")
  bulk=$(max "$bulk" "$(rate bulk)")
  core_n=$(max "$core_n" "$(peak core "$ops")")
  core_4n=$(max "$core_4n" "$(peak core $((4 * ops)))")
  sdk_n=$(max "$sdk_n" "$(peak sdk "$ops")")
  sdk_4n=$(max "$sdk_4n" "$(peak sdk $((4 * ops)))")
done

echo "${seconds} s a run, best of $runs (memory: the highest); the key-value sink on 127.0.0.1:$sink_port;" \
  "values of $value_size bytes; 9 gets to 1 set; $in_flight in flight; $connections connection(s)"
# figure <side> <label> <ops/s>: the line of a side, or its error when it has no figure.
figure() {
  if [ "$3" -gt 0 ]; then
    printf "  %-58s %10d ops/s\n" "$2" "$3"
  else
    echo "  $2 no figure, an operation failed: $(tail -1 "$tmp/$1.err" 2>/dev/null)"
  fi
}
figure core "core client: the agent's Get and Set, callbacks:" "$core"
figure sdk "SDK: Collection's Get and Upsert, blocking callers:" "$sdk"
figure bulk "SDK: Do, batches of 100 gets or upserts, one thread:" "$bulk"
/usr/bin/python3 - "$core" "$sdk" "$ops" "$core_n" "$core_4n" "$sdk_n" "$sdk_4n" <<'PY'
import sys
core, sdk, ops, cn, c4n, sn, s4n = map(int, sys.argv[1:])
if core and sdk:
    print("ratio SDK / core client: %.2f (aim: 0.9 or more)" % (sdk / core))
for name, n, n4 in (("core client", cn, c4n), ("SDK", sn, s4n)):
    if n and n4:
        print("peak RssAnon, %-11s: %d KiB for %d operations, %d KiB for %d; 4N over N: %.2f (aim: within 10 %%)"
              % (name, n, ops, n4, 4 * ops, n4 / n))
    else:
        print("peak RssAnon, %-11s: no figure, its runs failed" % name)
PY
