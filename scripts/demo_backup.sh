#!/usr/bin/env bash
# A short run of `tidewatch backup` on one machine: the simulated cluster manager stands in for the
# cluster, the storage engine's stand-in stages generations, and the program copies them into a
# backup location. Everything runs on 127.0.0.1 and stops when the script ends.
#
#   scripts/demo_backup.sh [--keep]     (--keep leaves the temporary directory in place)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[ "${1:-}" = "--keep" ] && keep=true

. scripts/demo_lib.sh
demo_build tidewatch vorrik-stage
demo_tmp demo
staging=$tmp/staging
location=$tmp/location
mkdir -p "$staging" "$location"

echo "== starting the simulated cluster manager"
start_cluster_sim
echo "   cluster manager on 127.0.0.1:$sim_port"

bucket=orders
bucket_uuid=5a1b0c2d
echo "== bucket $bucket: continuous backup enabled, interval 1 minute, location $location"
sim /_sim/bucketstream/set "{\"name\":\"$bucket\",\"uuid\":\"$bucket_uuid\",\"enabled\":true,\"interval\":1,\"location\":\"$location\"}" >/dev/null
# The user that may read the metrics, as the cluster manager will answer for it.
sim /_sim/authcheck/table '{"users":[{"user":"admin","domain":"local","password":"password","permissions":["cluster.admin.internal.stats!read"]}]}' >/dev/null

start_backup_agent "$staging" "$tmp/tidewatch.out" "$tmp/tidewatch.err"

echo "== staging generations with vorrik-stage (the storage engine's stand-in)"
# A vBucket new to the backup location is copied from its second generation on: its first one
# only tells the program where the vBucket stands.
for vb in 0 1 2; do
  uuid=$((40000 + vb))
  for gen in 1 2 3; do
    dir=$("$stage" --staging "$staging" --bucket "$bucket-$bucket_uuid" --vbucket "$vb" --vbucket-uuid "$uuid" \
      --generation "$gen" --docs $((gen * 100)))
    echo "   staged ${dir#"$tmp"/} (+$((gen * 100)) documents)"
    wait_gone "$dir"
  done
done
echo "   the staging tree holds no generation any more: $(find "$staging" -mindepth 4 -maxdepth 4 | wc -l) left"

echo "== what landed in the backup location"
(cd "$location" && find . -type f | sort | while read -r f; do printf '   %-80s %7d bytes\n' "$f" "$(stat -c %s "$f")"; done)
echo "== metadata.json of vBucket 0, in short"
/usr/bin/python3 - "$location/$bucket-$bucket_uuid"/0/40000/*/metadata.json <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    print("   file %d: parts %s" % (f["id"], ", ".join("%d up to %d bytes (seqnos %d-%d)" % (
        p["id"], p["size"], p["low_seqno"], p["high_seqno"]) for p in f["parts"])))
for g in m["generations"]:
    print("   generation %d: seqnos %d-%d, max CAS %d" % (g["id"], g["range"]["start"], g["range"]["end"], g["max_cas"]))
print("   failover table %s, gaps %s" % (json.dumps(m["failover_table"]), json.dumps(m["gaps"])))
PY

echo "== the statistics endpoint"
# The cluster manager pushes its credentials database over the program's reverse-RPC link.
sim /_sim/revrpc/wait '{"links":1,"timeout":10}' >/dev/null
sim /_sim/revrpc/call "{\"method\":\"AuthCacheSvc.UpdateDB\",\"id\":1,\"wait\":true,\"params\":[{\"Nodes\":[],
  \"authCheckUrl\":\"http://127.0.0.1:$sim_port/_warden/auth\",
  \"permissionCheckUrl\":\"http://127.0.0.1:$sim_port/_warden/permission\",
  \"UuidCheckURL\":\"http://127.0.0.1:$sim_port/_warden/uuid\",
  \"UserBucketsURL\":\"http://127.0.0.1:$sim_port/_warden/buckets\",
  \"extractUserFromCertURL\":\"http://127.0.0.1:$sim_port/_warden/cert\",
  \"specialUser\":\"@warden\",\"specialPasswords\":[\"sp-1\"],\"AuthVersion\":\"a1\",\"PermissionsVersion\":\"p1\"}]}" >/dev/null
/usr/bin/python3 - "$stats_port" <<'PY'
import base64, sys, urllib.error, urllib.request
url = "http://127.0.0.1:%s/_prometheusMetrics" % sys.argv[1]
try:
    urllib.request.urlopen(url, timeout=10)
except urllib.error.HTTPError as e:
    print("   GET %s without credentials: %d %s" % (url, e.code, e.read().decode().strip()))
req = urllib.request.Request(url, headers={"Authorization": "Basic " + base64.b64encode(b"admin:password").decode()})
reply = urllib.request.urlopen(req, timeout=10)
print("   GET %s as admin: %d" % (url, reply.status))
for line in reply.read().decode().splitlines():
    if line.startswith("tidemark_") and "_bucket{" not in line:
        print("     " + line)
PY

echo "== stopping tidewatch (it has no shutdown of its own: whatever is staged waits for the next start)"
demo_stop "$tw_pid"
echo "   its log (structured records on standard output): $(wc -l <"$tmp/tidewatch.out") lines, for example:"
grep -m 3 -E 'msg="(starting manager|copying SSTable file)"' "$tmp/tidewatch.out" | cut -c1-200 | sed 's/^/     /'
