#!/usr/bin/env bash
# How long `tidewatch backup` (its default worker count) takes from staging until the backup
# location holds everything, for a few hundred MiB of tables, next to `cp` plus `sync` of the same
# bytes in the same run; three runs, each on vBuckets of its own, and the best of each side; with
# the program's peak resident memory. Runs on 127.0.0.1 only; everything goes when it ends.
#
#   bench/backup_catch_up.sh [MiB per vBucket (default 64)] [vBuckets (default 4)]
#
# TW_PROFILE=1 attaches strace to the program for the first run's timed window and prints, after the figures,
# where its threads spent the wall time, by system call (strace -f -c -w). The program then runs
# slower; its time is not the one to compare. TIDEWATCH=<path> measures another build of the program
# (a before/after comparison on one machine).
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-64}
vbuckets=${2:-4}
build=build
ninja -C "$build" -j4 tidewatch vorrik-stage >/dev/null
tidewatch=${TIDEWATCH:-$build/backup/cmd/tidewatch/tidewatch}
stage=$build/standin/vorrik/stage/vorrik-stage

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-bench-XXXXXX")
staging=$tmp/staging
location=$tmp/location
mkdir -p "$staging" "$location"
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
value=4096
docs=$((mib * 1048576 / (value + 64)))

# catch_up <run>: one timed catch-up over vBuckets of its own; prints "<bytes> <tidewatch s> <cp s>".
catch_up() {
  local r=$1 vb g first=$(($1 * vbuckets)) dirs=() t0 t1 t2 t3
  local work=$tmp/work/$1 prestage=$tmp/prestage/$1
  # A vBucket new to the location drops its first generation and starts with the second: two small
  # ones each, so that what is timed is a catch-up of vBuckets that have their records already.
  for g in 1 2; do
    dirs=()
    for vb in $(seq "$first" $((first + vbuckets - 1))); do dirs+=("$(stage_gen "$vb" "$g" 10 64)"); done
    wait_gone "${dirs[@]}"
  done

  # The big generations are written to the tables first (not timed), then staged at once.
  for vb in $(seq "$first" $((first + vbuckets - 1))); do
    "$stage" --staging "$tmp/scratch" --work "$work" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" \
      --vbucket-uuid $((50000 + vb)) --generation 99 --docs "$docs" --value-size "$value" >/dev/null
  done
  rm -rf "$tmp/scratch"

  # Staged beside the watched tree (the engine's own copy of the tables is not what is measured),
  # everything on disk, then moved in at once: the clock starts when the generations appear.
  dirs=()
  for vb in $(seq "$first" $((first + vbuckets - 1))); do
    "$stage" --staging "$prestage" --work "$work" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" \
      --vbucket-uuid $((50000 + vb)) --generation 3 --docs 0 --value-size 64 >/dev/null
    dirs+=("$staging/$bucket-$bucket_uuid/$vb/$((50000 + vb))/3")
  done
  sync -f "$location"
  if [ "${TW_PROFILE:-}" = 1 ] && [ "$r" = 0 ]; then
    strace -f -c -w -o "$tmp/profile" -p "$tw_pid" 2>"$tmp/strace.err" &
    strace_pid=$!
    pids+=("$strace_pid")
    # Attached once it has taken every thread (its first line on standard error says so).
    for _ in $(seq 500); do grep -q 'attached' "$tmp/strace.err" 2>/dev/null && break; sleep 0.01; done
  fi
  echo "run $((r + 1)) of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  t0=$(now)
  for vb in $(seq "$first" $((first + vbuckets - 1))); do
    mv "$prestage/$bucket-$bucket_uuid/$vb/$((50000 + vb))/3" "${dirs[$((vb - first))]}"
  done
  wait_gone "${dirs[@]}"
  tg=$(now)
  sync -f "$location"
  t1=$(now)
  if [ -n "${strace_pid:-}" ]; then
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    strace_pid=""
  fi

  mkdir -p "$tmp/cp/$r"
  sync -f "$location"
  t2=$(now)
  cp -r "$work" "$tmp/cp/$r/"
  sync -f "$tmp/cp"
  t3=$(now)
  echo "$(du -cb "$work" | tail -1 | cut -f1) $t0 $t1 $t2 $t3 $tg"
}

runs=3
results=()
for r in $(seq 0 $((runs - 1))); do results+=("$(catch_up "$r")"); done
rss_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$tw_pid/status")

/usr/bin/python3 - "$rss_kib" "${results[@]}" <<'PY'
import sys
rss = int(sys.argv[1])
runs = [list(map(float, r.split())) for r in sys.argv[2:]]
b = runs[0][0]
tws = [t1 - t0 for _, t0, t1, _, _, _ in runs]
gones = [tg - t0 for _, t0, _, _, _, tg in runs]
cps = [t3 - t2 for _, _, _, t2, t3, _ in runs]
print("tables: %.1f MiB a run; %d runs, each on vBuckets of its own" % (b / 1048576, len(runs)))
for i, (tw, gone, cp) in enumerate(zip(tws, gones, cps)):
    print("  run %d: tidewatch %.3f s (%.3f s until the last generation went), cp + sync %.3f s, ratio %.2f" %
          (i + 1, tw, gone, cp, tw / cp))
tw, gone, cp = min(tws), min(gones), min(cps)
print("tidewatch, staged to all in the location, best of %d: %.3f s (%.1f MiB/s)" % (len(runs), tw, b / 1048576 / tw))
print("cp + sync of the same bytes, best of %d:              %.3f s (%.1f MiB/s)" % (len(runs), cp, b / 1048576 / cp))
print("ratio tidewatch / cp (best to best): %.2f (aim: 0.9 or less)" % (tw / cp))
# Every byte is synced by the program before its generation goes; the final sync of the file
# system adds whatever else is dirty on it (other processes' writes, the removed staged tables).
print("ratio without the final sync (staged until the last generation went, best of %d: %.3f s): %.2f" %
      (len(runs), gone, gone / cp))
print("tidewatch peak resident memory: %.1f MiB" % (rss / 1024))
PY
if [ -s "$tmp/profile" ]; then
  echo "where tidewatch's threads spent the timed window (wall time by system call, all threads added up):"
  head -16 "$tmp/profile"
fi
