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

# memcaslap's distribution file: one key length, one value length, sets only (0 set, 1 get).
cat >"$tmp/memcaslap.cfg" <<CFG
key
$key_size $key_size 1
value
$value_size $value_size 1
cmd
0 1
1 0
CFG
/usr/bin/memcaslap --binary -s "127.0.0.1:$port" -F "$tmp/memcaslap.cfg" -t "${seconds}s" -T "$workers" \
  -c "$workers" >"$tmp/memcaslap.out" 2>&1 || { cat "$tmp/memcaslap.out" >&2; exit 1; }
# Its summary line: "Run time: 10.0s Ops: 2406543 TPS: 240613 Net_rate: 22.9M/s".
baseline=$(sed -n 's/^Run time: .* TPS: \([0-9]*\) .*/\1/p' "$tmp/memcaslap.out" | tail -1)
[ -n "$baseline" ] || { echo "no TPS in memcaslap's output:" >&2; cat "$tmp/memcaslap.out" >&2; exit 1; }

"$driver" --docs "$docs" --key-size "$key_size" --value-size "$value_size" --workers "$workers" >"$tmp/pool.out" 2>"$tmp/pool.err" ||
  { cat "$tmp/pool.out" "$tmp/pool.err" >&2; exit 1; }
pool=$(sed -n 's/^docs\/s: \([0-9]*\)$/\1/p' "$tmp/pool.out")
[ -n "$pool" ] || { echo "no docs/s in the driver's output:" >&2; cat "$tmp/pool.out" >&2; exit 1; }

echo "keys of $key_size bytes, values of $value_size bytes; $workers connections each"
printf "%-60s %10d ops/s\n" "memcaslap --binary, sets only, memcached, ${seconds} s:" "$baseline"
printf "%-60s %10d docs/s\n" "writer pool into the sink, $docs documents:" "$pool"
sed -n 's/^writes at the sink: /  (sink: /p' "$tmp/pool.out" | sed 's/$/)/'
/usr/bin/python3 -c "print('ratio pool / memcaslap: %.2f (aim: 0.8 or more)' % ($pool / $baseline))"
