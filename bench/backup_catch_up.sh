#!/usr/bin/env bash
# How long `tidewatch backup` takes from staging until the backup location holds everything, for
# a few hundred MiB of tables, next to `cp` plus `sync` of the same bytes in the same run; with the
# program's peak resident memory. Runs on 127.0.0.1 only; everything goes when it ends.
#
#   bench/backup_catch_up.sh [MiB per vBucket (default 64)] [vBuckets (default 4)]
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-64}
vbuckets=${2:-4}
build=build
ninja -C "$build" -j4 tidewatch vorrik-stage >/dev/null
tidewatch=$build/backup/cmd/tidewatch/tidewatch
stage=$build/standin/vorrik/stage/vorrik-stage

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-bench-XXXXXX")
staging=$tmp/staging
work=$tmp/work
location=$tmp/location
mkdir -p "$staging" "$work" "$location"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

sim() {
  /usr/bin/python3 - "$sim_port" "$1" "$2" <<'PY'
import sys, urllib.request
port, path, body = sys.argv[1:]
req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=body.encode(), method="POST")
urllib.request.urlopen(req, timeout=30).read()
PY
}
now() { date +%s.%N; }
# Waits until none of the paths exists (a deadline of 10 minutes).
wait_gone() {
  local end=$((SECONDS + 600))
  for p in "$@"; do
    while [ -e "$p" ]; do
      [ $SECONDS -lt $end ] || { echo "still staged: $p" >&2; return 1; }
      sleep 0.005
    done
  done
}

/usr/bin/python3 testing/cluster_sim/main.py >"$tmp/sim.out" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/sim.out" ] && break; sleep 0.05; done
sim_port=$(head -1 "$tmp/sim.out")
bucket=bench
bucket_uuid=be0c
sim /_sim/bucketstream/set "{\"name\":\"$bucket\",\"uuid\":\"$bucket_uuid\",\"enabled\":true,\"interval\":1,\"location\":\"$location\"}"
stats_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WARDEN_REVRPC_URL="http://127.0.0.1:$sim_port/_revrpc" \
  "$tidewatch" backup -b "$staging" -l "127.0.0.1:$sim_port" --ipv4 required --ipv6 optional -s "$stats_port" \
  >"$tmp/tidewatch.out" 2>"$tmp/tidewatch.err" </dev/null &
tw_pid=$!
pids+=("$tw_pid")

stage_gen() {  # vbucket generation docs value-size
  "$stage" --staging "$staging" --work "$work" --bucket "$bucket-$bucket_uuid" --vbucket "$1" \
    --vbucket-uuid $((50000 + $1)) --generation "$2" --docs "$3" --value-size "$4"
}
# A vBucket new to the location only starts from its first generation: a small one each.
dirs=()
for vb in $(seq 0 $((vbuckets - 1))); do dirs+=("$(stage_gen "$vb" 1 10 64)"); done
wait_gone "${dirs[@]}"

# The big generations are written to the tables first (not timed), then staged at once.
value=4096
docs=$((mib * 1048576 / (value + 64)))
for vb in $(seq 0 $((vbuckets - 1))); do
  "$stage" --staging "$tmp/scratch" --work "$work" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" \
    --vbucket-uuid $((50000 + vb)) --generation 99 --docs "$docs" --value-size "$value" >/dev/null
done
rm -rf "$tmp/scratch"
bytes=$(du -cb "$work" | tail -1 | cut -f1)

# Staged beside the watched tree (the engine's own copy of the tables is not what is measured),
# everything on disk, then moved in at once: the clock starts when the generations appear.
prestage=$tmp/prestage
dirs=()
for vb in $(seq 0 $((vbuckets - 1))); do
  "$stage" --staging "$prestage" --work "$work" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" \
    --vbucket-uuid $((50000 + vb)) --generation 2 --docs 0 --value-size 64 >/dev/null
  dirs+=("$staging/$bucket-$bucket_uuid/$vb/$((50000 + vb))/2")
done
sync -f "$location"
t0=$(now)
for vb in $(seq 0 $((vbuckets - 1))); do
  mv "$prestage/$bucket-$bucket_uuid/$vb/$((50000 + vb))/2" "${dirs[$vb]}"
done
wait_gone "${dirs[@]}"
sync -f "$location"
t1=$(now)
rss_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$tw_pid/status")

mkdir "$tmp/cp"
sync -f "$location"
t2=$(now)
cp -r "$work" "$tmp/cp/"
sync -f "$tmp/cp"
t3=$(now)

/usr/bin/python3 - "$bytes" "$t0" "$t1" "$t2" "$t3" "$rss_kib" <<'PY'
import sys
b, t0, t1, t2, t3, rss = int(sys.argv[1]), *map(float, sys.argv[2:6]), int(sys.argv[6])
tw, cp = t1 - t0, t3 - t2
print("tables: %.1f MiB" % (b / 1048576))
print("tidewatch, staged to all in the location: %.3f s (%.1f MiB/s)" % (tw, b / 1048576 / tw))
print("cp + sync of the same bytes:              %.3f s (%.1f MiB/s)" % (cp, b / 1048576 / cp))
print("ratio tidewatch / cp: %.2f" % (tw / cp))
print("tidewatch peak resident memory: %.1f MiB" % (rss / 1024))
PY
