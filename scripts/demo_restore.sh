#!/usr/bin/env bash
# A short run of `tidewatch restore` on one machine, after a backup like the backup demo's: the
# storage engine's stand-in stages a few generations of one bucket (new documents, updates,
# deletions, and a collection created part-way) and `tidewatch backup` copies them into a backup
# location; a traditional backup archive (testing/archive_fixture) gives the starting point, the
# simulated cluster (testing/cluster_sim with its key-value service) holds what a traditional
# restore left there; then `tidewatch restore` brings the bucket to a time between two
# generations, and the script shows what the cluster holds next to what was staged before and
# after that time. Then it runs the same command again, as after a failed run: the cluster now
# holds the collection the first run created under an id of its own, so the run stops on that
# conflict, and a run with --auto-resolve-conflicts ends with the same documents. Everything runs
# on 127.0.0.1 and stops when the script ends.
#
#   scripts/demo_restore.sh [--keep]     (--keep leaves the temporary directory in place)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[ "${1:-}" = "--keep" ] && keep=true

. scripts/demo_lib.sh
demo_build tidewatch vorrik-stage
demo_tmp restore-demo
staging=$tmp/staging
location=$tmp/location
archive=$tmp/archive
mkdir -p "$staging" "$location"

bucket=orders
bucket_uuid=5a1b0c2d00000000000000000000d3e0
vbuckets=4
now_ns() { date +%s%N; }
rfc3339() { date -u -d "@${1:0:10}.${1:10}" +%Y-%m-%dT%H:%M:%S.%NZ; }

echo "== part 1: the backup"
start_cluster_sim
backup_sim_pid=$sim_pid
echo "   cluster manager on 127.0.0.1:$sim_port; bucket $bucket with continuous backup into $location"
sim /_sim/bucketstream/set "{\"name\":\"$bucket\",\"uuid\":\"$bucket_uuid\",\"enabled\":true,\"interval\":1,\"location\":\"$location\"}" >/dev/null
start_backup_agent "$staging" "$tmp/backup.out" "$tmp/backup.err"

# Every change staged, one line each: generation vBucket collection key kind CAS seqno.
staged=$tmp/staged.txt
: >"$staged"
declare -A high
for vb in $(seq 0 $((vbuckets - 1))); do high[$vb]=0; done
# stage_changes <generation> <what it does> <key prefix> <first key number> <count> [vorrik-stage
# options]: the same change in every vBucket (keys "<prefix>v<vBucket>-<number>"), then waits until
# the backup has taken all of them.
stage_changes() {
  local gen=$1 what=$2 prefix=$3 from=$4 count=$5 dirs=() vb cas i kind=set collection=0
  shift 5
  [[ " $* " == *" --deletions "* ]] && kind=deleted
  [[ " $* " =~ " --collection "([0-9]+)" " ]] && collection=${BASH_REMATCH[1]}
  for vb in $(seq 0 $((vbuckets - 1))); do
    cas=$(now_ns)
    dirs+=("$("$stage" --staging "$staging" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" \
      --vbucket-uuid $((40000 + vb)) --generation "$gen" --docs "$count" --first-seqno $((high[$vb] + 1)) \
      --cas-start "$cas" --value-size 8 --key-prefix "${prefix}v$vb-" --keys-from "$from" "$@")")
    for ((i = 0; i < count; i++)); do
      echo "$gen $vb $collection ${prefix}v$vb-$((from + i)) $kind $((cas + i)) $((high[$vb] + 1 + i))" >>"$staged"
    done
    high[$vb]=$((high[$vb] + count))
  done
  echo "   generation $gen in each of the $vbuckets vBuckets: $what"
  wait_gone "${dirs[@]}"
}

stage_changes 1 "4 new orders (the traditional backup's starting point)" order- 1 4
base_ns=$(now_ns)
stage_changes 2 "orders 1 and 2 updated" order- 1 2
stage_changes 3 "order 3 deleted" order- 3 1 --deletions
# The source cluster gave it id 9; the cluster restored into gives it one of its own (8).
stage_changes 4 "collection-9 created, with items 1 and 2" item- 1 2 --collection 9 --manifest-uid 1
target_ns=$(now_ns)
target=$(rfc3339 "$target_ns")
echo "   -- the target time T: $target --"
stage_changes 5 "items 1 and 2 updated, item 3 new" item- 1 3 --collection 9 --manifest-uid 1
stage_changes 6 "item 2 deleted" item- 2 1 --collection 9 --manifest-uid 1 --deletions
demo_stop "$tw_pid"
demo_stop "$backup_sim_pid"
echo "   the backup location holds $(find "$location" -name metadata.json | wc -l) vBucket histories;" \
  "tidewatch backup and its cluster manager are stopped"

echo "== part 2: the starting point"
# The traditional backup that came before: every vBucket up to generation 1.
highs=$(for vb in $(seq 0 $((vbuckets - 1))); do printf '"%d":4,' "$vb"; done)
/usr/bin/python3 testing/archive_fixture/main.py - "$archive" >/dev/null <<JSON
{"repos": [{"name": "nightly", "config": {}, "backups": [{"time": "$(rfc3339 "$base_ns")", "buckets": [
  {"name": "$bucket", "uuid": "$bucket_uuid", "num_vbuckets": $vbuckets, "high_seqnos": {${highs%,}}}]}]}]}
JSON
echo "   archive $archive, repository \"nightly\": one backup of $bucket up to generation 1"

start_cluster_sim --kv
echo "   the cluster: management on 127.0.0.1:$sim_port, key-value on 127.0.0.1:$sim_kv_port"
sim /_sim/cluster '{"auth": ["admin", "password"]}' >/dev/null
sim /_sim/kv/set '{"users": {"admin": "password"}, "mechs": "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN"}' >/dev/null
sim /_sim/buckets/add "{\"name\": \"$bucket\", \"numVBuckets\": $vbuckets}" >/dev/null
# What the traditional restore left: generation 1's documents as they were staged.
/usr/bin/python3 - "$staged" "$bucket" >"$tmp/base.json" <<'PY'
import json, sys
docs = []
for line in open(sys.argv[1]):
    gen, vb, coll, key, kind, cas, seqno = line.split()
    if gen == "1":
        docs.append({"bucket": sys.argv[2], "collection": int(coll), "key": key, "vbucket": int(vb),
                     "value": '{"seqno":%s,"pad":"xxxxxxxx"}' % seqno, "datatype": 1, "cas": int(cas),
                     "revno": 1, "seqno": int(seqno)})
print(json.dumps(docs))
PY
sim /_sim/kv/documents "$(cat "$tmp/base.json")" >/dev/null
echo "   the cluster's bucket $bucket holds generation 1's documents, as the traditional restore left them"

# What the cluster holds, next to what was staged before and after T; fails when it differs from T.
cat >"$tmp/check.py" <<'PY'
import json, sys
staged, target, docs = sys.argv[1], int(sys.argv[2]), json.load(open(sys.argv[3]))
# Collections by name: the cluster gives its own ids to the collections the restore creates.
staged_names = {0: "_default", 9: "collection-9"}  # vorrik-stage's names
cluster_names = {int(c["uid"], 16): c["name"] for s in json.load(open(sys.argv[4]))["scopes"]
                 for c in s["collections"]}
changes = {}  # (collection, key) -> [(gen, kind, cas, seqno)]
for line in open(staged):
    gen, vb, coll, key, kind, cas, seqno = line.split()
    changes.setdefault((staged_names[int(coll)], key), []).append((int(gen), kind, int(cas), int(seqno)))
held = {(cluster_names.get(d["collection"], d["collection"]), d["key"]): d for d in docs}
def text(kind, seqno):
    return "deletion" if kind == "deleted" else "seqno %d" % seqno
wrong = 0
for coll in sorted({c for c, _ in changes}):
    print("   %s" % coll)
    print("     %-12s %-26s %-22s %s" % ("key", "staged before T", "staged after T", "the cluster holds"))
    for (c, key), cs in sorted(changes.items()):
        if c != coll:
            continue
        before = [x for x in cs if x[2] <= target]
        after = [x for x in cs if x[2] > target]
        d = held.get((c, key))
        if d is None:
            now = "nothing"
        else:
            now = "deletion" if d["deleted"] else "seqno %s" % json.loads(d["value"])["seqno"]
        live = before[-1] if before else None
        ok = (d is None and live is None) or (d is not None and live is not None and d["cas"] == live[2]
                                              and d["deleted"] == (live[1] == "deleted"))
        wrong += not ok
        print("     %-12s %-26s %-22s %-10s %s" % (key, ", ".join("g%d %s" % (g, k) for g, k, _, _ in before) or "-",
                                                  ", ".join("g%d %s" % (g, k) for g, k, _, _ in after) or "-", now,
                                                  "as at T" if ok else "DIFFERS from T"))
extra = [k for k in held if k not in changes]
print("   %d keys, %d of them deleted at T%s" % (len(changes), sum(1 for d in held.values() if d["deleted"]),
      ": the cluster holds exactly what was live at T" if not wrong and not extra else
      ": %d keys differ, %d unknown keys" % (wrong, len(extra))))
sys.exit(1 if wrong or extra else 0)
PY
show_holdings() {
  echo "== what the cluster holds, next to what was staged before and after T"
  sim /_sim/kv/documents >"$tmp/documents.json"
  sim_auth=admin:password sim "/pools/default/buckets/$bucket/scopes" >"$tmp/manifest.json"
  /usr/bin/python3 "$tmp/check.py" "$staged" "$target_ns" "$tmp/documents.json" "$tmp/manifest.json"
}

# restore <part> [option...]: the command below with the options added; sets $status.
restore() {
  local part=$1
  shift
  echo "== part $part: tidewatch restore -a $archive -r nightly -c http://127.0.0.1:$sim_port -u admin -p ***** \\"
  echo "       -l $location -T $target -d $tmp/restore -t 2${*:+ $*}"
  status=0
  "$tidewatch" restore -a "$archive" -r nightly -c "http://127.0.0.1:$sim_port" -u admin -p password \
    -l "$location" -T "$target" -d "$tmp/restore" -t 2 "$@" </dev/null || status=$?
}
fail() {
  echo "$1; the end of its log $tmp/restore/logs/restore.log:" >&2
  tail -20 "$tmp/restore/logs/restore.log" >&2 || true
  keep=true
  exit 1
}

restore 3
echo "   (the simulated cluster reports a newer version than the program's own, which it warns about)"
[ "$status" -eq 0 ] || fail "tidewatch restore failed (status $status)"
show_holdings

echo "   -- the same command again, as after a run that failed part-way: the cluster holds collection-9"
echo "      under its own id now, which the backup's id conflicts with, so the run stops --"
restore 4
[ "$status" -eq 1 ] || fail "the second run did not stop on the conflict (status $status)"
grep -q "exists with a different ID on the cluster" "$tmp/restore/logs/restore.log" || fail "the second run stopped, but not on the conflict"
echo "   -- mapping by name instead, the run goes through and the cluster holds the same documents --"
restore 5 --auto-resolve-conflicts
[ "$status" -eq 0 ] || fail "tidewatch restore --auto-resolve-conflicts failed (status $status)"
show_holdings
echo "== stopping everything it started (with --keep the restore's log and plan stay in $tmp/restore)"
