#!/usr/bin/env bash
# A transaction of k gets and k replaces through Run next to k plain replaces and k get-and-replace
# pairs with CAS through the key-value API, in one run against the simulated cluster
# (bench/plover_transactions_bench.cc, which starts it): the requests each side sent, from the
# simulator's request record, against the transaction's floor of 3k + 3, and the median times as
# ratios against the aim of 1.25 times the ratio of the round trips each side waits for in turn.
# Two more aim lines weigh those round trips by the times measured in the same run for each kind of
# request (the simulator answers sub-document requests more slowly than plain ones, and answers a
# connection's pipelined requests one at a time). The bulk side is a transaction that only reads
# the k documents with one BulkGet: its requests against the floor of 2k (the fetch pass and the
# round that confirms nothing changed since, two round trips) and how many of them confirmed.
#
#   bench/plover_transactions_vs_kv.sh [k list (default 1,10,100)] [timed runs per side (default 15)]
#
# The machine's load average is printed first: the simulator is one Python process, so the times
# move with the load. Builds the driver in build/ (or $TW_BUILD_DIR, switching its benchmarks on).
set -euo pipefail
cd "$(dirname "$0")/.."

ks=${1:-1,10,100}
runs=${2:-15}

build=${TW_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BENCH=ON >/dev/null
elif ! grep -q '^TW_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -B "$build" -DTW_BENCH=ON >/dev/null
fi
ninja -C "$build" -j3 plover_transactions_bench >/dev/null

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/plover_transactions_bench" --k "$ks" --runs "$runs"
echo "aim: the round-trip ratio plus 25 %, counting every round trip alike;"
echo "by kind: the same round trips weighed by the lookup and mutation probes' times per request in this run;"
echo "answered in turn: also the simulator's service time for each unstaging after the first, as it reads one request of a connection at a time"
