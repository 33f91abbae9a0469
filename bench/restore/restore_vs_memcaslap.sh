#!/usr/bin/env bash
# Restore throughput of `tidewatch restore -t 4` into the key-value sink (bench/kv_sink), for a
# backup location of documents with 256-byte values over 16 vBuckets made with the stand-in's
# writer and the backup's own copy (restore_bench_location), measured two ways: the transfer
# (documents per second at the sink, from its first write to its last) and the whole command
# (documents per second over its wall time, start-up and the end included). The baseline, in the
# same run, is memcaslap's sets into the same sink program (binary protocol, sets only, same key and
# value sizes, 4 connections as the restore's 4 writers). Prints the figures, the transfer's ratio
# to the baseline (aim: at least 1.0), and the program's peak anonymous resident memory for N and
# 4N documents (aim: within 10 % of each other: memory flat in the number of documents).
#
#   bench/restore/restore_vs_memcaslap.sh [N documents (default 200000)] [memcaslap seconds (default 10)]
#                                          [runs (default 3)]
#
# Each figure is the best of its runs (the peak the highest: how full the writers' queues get
# varies it by a few MiB); the machine's load average is printed before each run. N must be large
# enough for the restore to reach its steady state (the default is): a run of 100,000 documents
# ends before the table copies of all four transfer threads overlap (1 MiB of buffer each) and
# before the allocator's arenas reach their working size, so its peak is some 4 MiB lower for that
# alone; from 200,000 documents on the peak no longer moves with N.
#
# The REST side (bucket settings, manifests) is testing/cluster_sim, pointing the key-value
# service at the sink; the starting point an empty traditional backup (testing/archive_fixture).
# Empty credentials: the sink has no SASL. Everything listens on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/../.."

docs=${1:-200000}
seconds=${2:-10}
runs=${3:-3}
threads=4
key_size=16  # the location's keys, and the shortest memcaslap takes
value_size=256
vbuckets=16
bucket=bench
bucket_uuid=be0c0000000000000000000000005454

. bench/memcached_run.sh
. scripts/demo_lib.sh
memcached_bench_setup kv_sink_server --no-server
trap 'demo_stop_all; memcached_bench_cleanup' EXIT
ninja -C "${TW_BUILD_DIR:-build}" -j4 tidewatch restore_bench_location >/dev/null
bin=${TW_BUILD_DIR:-build}
tidewatch=$bin/backup/cmd/tidewatch/tidewatch

# memcaslap_into_sink: memcaslap's best sets per second of $runs runs, each into a sink of its own
# that is started as the restore's are; sets $baseline.
memcaslap_into_sink() {
  local best=0 r sink_pid
  for ((r = 1; r <= runs; r++)); do
    demo_spawn "$bin/bench/kv_sink_server" --vbuckets "$vbuckets" --bucket "$bucket" >"$tmp/caslap-sink.out"
    sink_pid=$!
    for _ in $(seq 200); do [ -s "$tmp/caslap-sink.out" ] && break; sleep 0.01; done
    port=$(head -1 "$tmp/caslap-sink.out")
    echo "memcaslap into the sink, run $r of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    memcaslap_sets "$key_size" "$value_size" "$seconds" "$threads"
    [ "$baseline" -le "$best" ] || best=$baseline
    demo_stop "$sink_pid"
  done
  baseline=$best
}
memcaslap_into_sink

# restore_size <documents>: a location of that many documents, restored $runs times; sets $rate
# (the best documents per second at the sink), $whole (the best over the command's wall time) and
# $peak (the highest, KiB).
restore_size() {
  local n=$1 dir=$tmp/run-$1 r best_rate=0 best_whole=0
  mkdir -p "$dir"
  "$bin/bench/restore_bench_location" --location "$dir/location" --bucket "$bucket-$bucket_uuid" --docs "$n" \
    --vbuckets "$vbuckets" --value-size "$value_size" --cas-start "$(($(date +%s%N) - 3600000000000))" \
    >"$dir/location.out" 2>"$dir/location.err" || { cat "$dir/location.err" >&2; exit 1; }
  local highs
  highs=$(for vb in $(seq 0 $((vbuckets - 1))); do printf '"%d":0,' "$vb"; done)
  /usr/bin/python3 testing/archive_fixture/main.py - "$dir/archive" >/dev/null <<JSON
{"repos": [{"name": "base", "config": {}, "backups": [{"time": "2024-01-01T00:00:00Z", "buckets": [
  {"name": "$bucket", "uuid": "$bucket_uuid", "num_vbuckets": $vbuckets, "high_seqnos": {${highs%,}}}]}]}]}
JSON
  peak=0
  for ((r = 1; r <= runs; r++)); do
    echo "restore of $n documents, run $r of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    restore_once "$n" "$dir"
    [ "$rate" -le "$best_rate" ] || best_rate=$rate
    [ "$whole" -le "$best_whole" ] || best_whole=$whole
  done
  rate=$best_rate whole=$best_whole
  rm -rf "$dir"
}

# restore_once <documents> <directory>: one restore into a new sink; sets $rate and $whole and
# raises $peak.
restore_once() {
  local n=$1 dir=$2 sink_pid
  rm -rf "$dir/tmp"
  demo_spawn "$bin/bench/kv_sink_server" --vbuckets "$vbuckets" --bucket "$bucket" >"$dir/sink.out"
  sink_pid=$!
  for _ in $(seq 200); do [ -s "$dir/sink.out" ] && break; sleep 0.01; done
  cluster_sim=bench/restore/cluster_sim_at.py start_cluster_sim --kv-port "$(head -1 "$dir/sink.out")"
  sim /_sim/buckets/add "{\"name\": \"$bucket\", \"numVBuckets\": $vbuckets}" >/dev/null

  /usr/bin/python3 bench/restore/peak_rss.py "$dir/restore.out" -- "$tidewatch" restore -a "$dir/archive" -r base \
    -c "http://127.0.0.1:$sim_port" -u "" -p "" -l "$dir/location" -T "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" \
    -d "$dir/tmp" -t "$threads" >"$dir/peak.out" ||
    { echo "tidewatch restore failed:" >&2; tail -20 "$dir/restore.out" >&2; exit 1; }
  local this seconds
  this=$(sed -n 's/^peak RssAnon KiB: //p' "$dir/peak.out")
  [ "$this" -le "$peak" ] || peak=$this
  seconds=$(sed -n 's/^seconds: //p' "$dir/peak.out")
  whole=$(/usr/bin/python3 -c "print(round($n / $seconds))")

  demo_stop "$sink_pid"
  demo_stop "$sim_pid"
  local writes
  writes=$(sed -n 's/^writes: //p' "$dir/sink.out")
  rate=$(sed -n 's/^docs\/s: //p' "$dir/sink.out")
  [ "$writes" = "$n" ] && [ -n "$rate" ] ||
    { echo "the sink took ${writes:-no} writes of $n:" >&2; cat "$dir/sink.out" >&2; exit 1; }
}

restore_size "$docs"
rate_n=$rate whole_n=$whole peak_n=$peak
restore_size $((4 * docs))
rate_4n=$rate whole_4n=$whole peak_4n=$peak

echo "keys of $key_size bytes, values of $value_size bytes; $threads connections each; $vbuckets vBuckets;" \
  "best of $runs runs (memory: the highest)"
printf "%-66s %10d ops/s\n" "memcaslap --binary, sets only, into the sink, ${seconds} s:" "$baseline"
echo "tidewatch restore -t $threads into the sink, the transfer (first to last write at the sink) and the whole command:"
printf "%-66s %10d docs/s, whole command %10d docs/s, peak RssAnon %d KiB\n" "  $docs documents:" \
  "$rate_n" "$whole_n" "$peak_n"
printf "%-66s %10d docs/s, whole command %10d docs/s, peak RssAnon %d KiB\n" "  $((4 * docs)) documents:" \
  "$rate_4n" "$whole_4n" "$peak_4n"
/usr/bin/python3 - "$rate_4n" "$whole_4n" "$baseline" "$peak_n" "$peak_4n" <<'PY'
import sys
rate, whole, base, pn, p4n = map(float, sys.argv[1:])
print("ratio restore transfer / memcaslap, into the sink: %.2f (aim: 1.0 or more)" % (rate / base))
print("ratio whole restore command / memcaslap:           %.2f" % (whole / base))
print("peak memory, 4N over N: %.2f (aim: within 10 %%)" % (p4n / pn))
PY
