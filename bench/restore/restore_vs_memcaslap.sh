#!/usr/bin/env bash
# Restore throughput: documents per second that `tidewatch restore -t 4` writes into the key-value
# sink (bench/kv_sink, from its first write to its last), for a backup location of documents with
# 256-byte values over 16 vBuckets made with the stand-in's writer and the backup's own copy
# (restore_bench_location), next to memcaslap writing to Debian's memcached in the same run as the
# baseline, sets only (binary protocol), same value size, 4 connections. Prints both and their
# ratio (aim: at least 0.8), and the program's peak anonymous resident memory for N and 4N
# documents (aim: within 10 % of each other: memory flat in the number of documents).
#
#   bench/restore/restore_vs_memcaslap.sh [N documents (default 200000)] [memcaslap seconds (default 10)]
#                                          [runs per size (default 3)]
#
# Each size is restored several times: how full the writers' queues get, and so the peak, varies
# from run to run by a few MiB, so the peak of a size is the highest of its runs and its rate the
# median.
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
memcached_bench_setup kv_sink_server
trap 'demo_stop_all; memcached_bench_cleanup' EXIT
ninja -C "${TW_BUILD_DIR:-build}" -j4 tidewatch restore_bench_location >/dev/null
bin=${TW_BUILD_DIR:-build}
tidewatch=$bin/backup/cmd/tidewatch/tidewatch

memcaslap_sets "$key_size" "$value_size" "$seconds" "$threads"

# restore_size <documents>: a location of that many documents, restored $runs times; sets $rate
# (the median of the documents per second at the sink) and $peak (the highest, KiB).
restore_size() {
  local n=$1 dir=$tmp/run-$1 rates=() r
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
  for ((r = 0; r < runs; r++)); do
    restore_once "$n" "$dir"
    rates+=("$rate")
  done
  rate=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")
  rm -rf "$dir"
}

# restore_once <documents> <directory>: one restore into a new sink; sets $rate and raises $peak.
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
  local this
  this=$(sed -n 's/^peak RssAnon KiB: //p' "$dir/peak.out")
  [ "$this" -le "$peak" ] || peak=$this

  demo_stop "$sink_pid"
  demo_stop "$sim_pid"
  local writes
  writes=$(sed -n 's/^writes: //p' "$dir/sink.out")
  rate=$(sed -n 's/^docs\/s: //p' "$dir/sink.out")
  [ "$writes" = "$n" ] && [ -n "$rate" ] ||
    { echo "the sink took ${writes:-no} writes of $n:" >&2; cat "$dir/sink.out" >&2; exit 1; }
}

restore_size "$docs"
rate_n=$rate peak_n=$peak
restore_size $((4 * docs))
rate_4n=$rate peak_4n=$peak

echo "keys of $key_size bytes, values of $value_size bytes; $threads connections each; $vbuckets vBuckets"
printf "%-60s %10d ops/s\n" "memcaslap --binary, sets only, memcached, ${seconds} s:" "$baseline"
echo "tidewatch restore -t $threads into the sink, $runs runs per size (median rate, highest peak):"
printf "%-60s %10d docs/s, peak RssAnon %d KiB\n" "  $docs documents:" \
  "$rate_n" "$peak_n"
printf "%-60s %10d docs/s, peak RssAnon %d KiB\n" "  $((4 * docs)) documents:" \
  "$rate_4n" "$peak_4n"
/usr/bin/python3 - "$rate_4n" "$baseline" "$peak_n" "$peak_4n" <<'PY'
import sys
rate, base, pn, p4n = map(float, sys.argv[1:])
print("ratio restore / memcaslap: %.2f (aim: 0.8 or more)" % (rate / base))
print("peak memory, 4N over N: %.2f (aim: within 10 %%)" % (p4n / pn))
PY
