#!/usr/bin/env bash
# Pipelined SET and GET of small values against Debian's memcached on 127.0.0.1: the key-value
# connection client (bench/quillon_memdclient_bench.cc) next to memcaslap (binary protocol) as the
# baseline, in the same run against the same server. Both use the same key and value sizes,
# SET:GET mix, keys, duration and client threads; memcaslap keeps one request in flight on each of
# `concurrency` connections, ours keeps as many in flight in total, pipelined over one connection
# per thread. Prints both in operations per second and their ratio, then ours once more with TCP
# no-delay switched on (for information: the client leaves it off).
#
#   bench/memdclient_vs_memcaslap.sh [seconds (default 10)] [threads (default 4)] [concurrency (default 64)]
#
# Builds the driver in build/ (or $TW_BUILD_DIR), switching its benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
threads=${2:-4}
concurrency=${3:-64}
key_size=16
value_size=32
set_share=0.1  # SET:GET 1:9
window_k=1     # thousands of distinct keys per unit of concurrency (memcaslap's -w, which needs the suffix)
keys=$((concurrency * window_k * 1000))

. bench/memcached_run.sh
memcached_bench_setup quillon_memdclient_bench

# memcaslap's distribution file: one key length, one value length, the command mix (0 set, 1 get).
cat >"$tmp/memcaslap.cfg" <<EOF
key
$key_size $key_size 1
value
$value_size $value_size 1
cmd
0 $set_share
1 $(/usr/bin/python3 -c "print(round(1 - $set_share, 6))")
EOF
/usr/bin/memcaslap --binary -s "127.0.0.1:$port" -F "$tmp/memcaslap.cfg" -t "${seconds}s" -T "$threads" \
  -c "$concurrency" -w "${window_k}k" >"$tmp/memcaslap.out" 2>&1 || { cat "$tmp/memcaslap.out" >&2; exit 1; }
# Its summary line: "Run time: 10.0s Ops: 2406543 TPS: 240613 Net_rate: 22.9M/s".
baseline=$(sed -n 's/^Run time: .* TPS: \([0-9]*\) .*/\1/p' "$tmp/memcaslap.out" | tail -1)
[ -n "$baseline" ] || { echo "no TPS in memcaslap's output:" >&2; cat "$tmp/memcaslap.out" >&2; exit 1; }

ours() {
  "$driver" --port "$port" --seconds "$seconds" --connections "$threads" --in-flight "$concurrency" \
    --key-size "$key_size" --value-size "$value_size" --set-share "$set_share" --keys "$keys" "$@" |
    sed -n 's/^ops\/s: \([0-9]*\)$/\1/p'
}
client=$(ours)
client_nodelay=$(ours --no-delay)
[ -n "$client" ] && [ -n "$client_nodelay" ] || { echo "the driver failed" >&2; exit 1; }

echo "memcached on 127.0.0.1:$port; ${seconds} s; $threads client threads; $keys keys of $key_size bytes;" \
  "values of $value_size bytes; SET share $set_share"
printf "%-64s %10d ops/s\n" "memcaslap --binary, $concurrency connections, 1 request in flight on each:" "$baseline"
printf "%-64s %10d ops/s\n" "memdClient, $threads connections, $concurrency requests in flight in total:" "$client"
/usr/bin/python3 -c "print('ratio memdClient / memcaslap: %.2f' % ($client / $baseline))"
printf "%-64s %10d ops/s\n" "memdClient with TCP no-delay on (for information):" "$client_nodelay"
