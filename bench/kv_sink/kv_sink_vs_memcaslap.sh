#!/usr/bin/env bash
# Key-value writes of the restore: documents per second through the writer pool (4 workers) into
# the key-value sink (bench/kv_sink/pool_bench.cc), next to memcaslap writing to Debian's memcached
# in the same run as the baseline, sets only (binary protocol), with the same value size and as
# many connections (-T 4 -c 4). Prints both and their ratio (aim: at least 0.8).
#
#   bench/kv_sink/kv_sink_vs_memcaslap.sh [documents (default 1000000)] [memcaslap seconds (default 10)]
#
# Builds the driver in build/ (or $TW_BUILD_DIR), switching its benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/../.."

docs=${1:-1000000}
seconds=${2:-10}
workers=4
key_size=16  # the shortest memcaslap takes
value_size=256

. bench/memcached_run.sh
memcached_bench_setup kv_sink_pool_bench

memcaslap_sets "$key_size" "$value_size" "$seconds" "$workers"

"$driver" --docs "$docs" --key-size "$key_size" --value-size "$value_size" --workers "$workers" >"$tmp/pool.out" 2>"$tmp/pool.err" ||
  { cat "$tmp/pool.out" "$tmp/pool.err" >&2; exit 1; }
pool=$(sed -n 's/^docs\/s: \([0-9]*\)$/\1/p' "$tmp/pool.out")
[ -n "$pool" ] || { echo "no docs/s in the driver's output:" >&2; cat "$tmp/pool.out" >&2; exit 1; }

echo "keys of $key_size bytes, values of $value_size bytes; $workers connections each"
printf "%-60s %10d ops/s\n" "memcaslap --binary, sets only, memcached, ${seconds} s:" "$baseline"
printf "%-60s %10d docs/s\n" "writer pool into the sink, $docs documents:" "$pool"
sed -n 's/^writes at the sink: /  (sink: /p' "$tmp/pool.out" | sed 's/$/)/'
/usr/bin/python3 -c "print('ratio pool / memcaslap: %.2f (aim: 0.8 or more)' % ($pool / $baseline))"
