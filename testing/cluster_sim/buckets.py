"""Buckets: listing, one bucket, create (202), edit (200), drop (200), flush (200, or 400 when the
bucket does not allow it) and health; collection manifests with "validOnUid" and a per-node
manifest state for the "@ensureManifest" wait; vBucket maps.

The bucket document reports what the last create or edit form set for each settings key
(FORM_KEYS; a key given twice counts with its last value); the keys a new bucket has no value for
("compressionMode", "durabilityMinLevel" and the history retention keys) are absent until set.

A bucket's nodes report "warmup" for its first `warmup` reads after a create (or a control
change) and "healthy" afterwards, unless "status" fixes them. A manifest change reaches node 0 at
once and the other nodes after `manifest_lag` seconds ("never": not at all), so that
"@ensureManifest" waits as the cluster manager does and answers 504 when its timeout passes.

An edit refuses a change of the keys fixed at creation (bucket type, conflict resolution, storage
backend) and, on an ephemeral bucket, of the eviction policy; the same value is accepted. "third_party_updates": n makes the next n bulk manifest
updates each find the manifest moved on by another writer, so that their "validOnUid" no longer
matches.

Scopes and collections one at a time: POST ".../scopes" (form "name"), DELETE ".../scopes/<s>",
POST ".../scopes/<s>/collections" (form "name", "maxTTL", "history"), PATCH and DELETE
".../scopes/<s>/collections/<c>" (the PATCH form's "maxTTL" and "history" each optional, an empty
body changes nothing). Each success moves the manifest on as a bulk update does and answers
{"uid": "<new uid, hexadecimal>"}; "maxTTL" is kept as given (-1 included). Refusals: an unknown
scope or collection 404, an existing one 400, each {"errors": {"_": "<the cluster's phrase>"}}; a
missing "name", a "maxTTL" that is not an integer or a "history" other than "true"/"false" 400
{"errors": {"<key>": "<what is wrong>"}}.
"""
import json
import time
import urllib.parse

from . import state

MIB = 1048576
PREFIX = "/pools/default/buckets"

_buckets = {}  # name -> bucket record; insertion order is the listing order
_memory = {"total": 8 * 1024 * MIB}  # bytes of quota the cluster can give to buckets
_uuid_counter = [0]


def _nodes():
    return len(state.CLUSTER.ports)


def _default_vbmap(count):
    n = _nodes()
    return [[i % n, (i + 1) % n] if n > 1 else [0] for i in range(count)]


def _new_bucket(name, doc):
    _uuid_counter[0] += 1
    b = {
        "name": name,
        "uuid": "%032x" % (0xB0C0 + _uuid_counter[0]),
        "bucketType": "salvane",
        "ramQuotaMB": 256,
        "numVBuckets": 1024,
        "flush": False,
        "status": None,  # a list (one per node) fixes the node statuses
        "warmup": 0,
        "manifest_lag": 0,
        "form": {},
        "manifest": {"uid": 0, "scopes": {"_default": {"uid": 0, "collections": {
            "_default": {"uid": 0, "maxTTL": 0, "history": False}}}}},
        "next_id": 8,
        "node_uids": [0] * _nodes(),
        "pending": None,  # (uid, monotonic time it reaches the other nodes; None: never)
        "missing": False,  # True, or node indexes: the key-value side does not have it (yet)
        "conflictResolutionType": "seqno",
        "evictionPolicy": "valueOnly",
        "storageBackend": "ravelstore",
        "replicaNumber": 1,
        "replicaIndex": False,
        "maxTTL": 0,
        "enableCrossClusterVersioning": False,
        "third_party_updates": 0,  # the next bulk updates find the manifest moved on by someone else
    }
    _apply(b, doc)
    return b


def _apply(b, doc):
    for key in ("bucketType", "ramQuotaMB", "numVBuckets", "flush", "status", "warmup", "manifest_lag",
                "vbmap", "uuid", "missing", "conflictResolutionType", "evictionPolicy", "storageBackend",
                "enableCrossClusterVersioning", "third_party_updates", "replicaNumber", "replicaIndex", "maxTTL",
                "compressionMode", "durabilityMinLevel", "historyRetentionCollectionDefault",
                "historyRetentionBytes", "historyRetentionSeconds"):
        if key in doc:
            b[key] = doc[key]
    if "numVBuckets" in doc and "vbmap" not in doc:
        b.pop("vbmap", None)


def _statuses(b):
    if b["status"] is not None:
        return list(b["status"])
    return ["warmup" if b["warmup"] > 0 else "healthy"] * _nodes()


def _view(b):
    """The bucket as the cluster manager reports it."""
    vbmap = b.get("vbmap")
    if vbmap is None:
        vbmap = _default_vbmap(b["numVBuckets"])
    # A map of longer chains has more replicas; shorter ones still report one.
    replicas = max([1] + [len(chain) - 1 for chain in vbmap])
    doc = {
        "name": b["name"],
        "uuid": b["uuid"],
        "bucketType": b["bucketType"],
        # What a form set, unless the map's chains already carry more copies.
        "replicaNumber": max(b["replicaNumber"], replicas),
        "replicaIndex": b["replicaIndex"],
        "evictionPolicy": b["evictionPolicy"],
        "conflictResolutionType": b["conflictResolutionType"],
        "storageBackend": b["storageBackend"],
        "enableCrossClusterVersioning": b["enableCrossClusterVersioning"],
        "quota": {"ram": b["ramQuotaMB"] * MIB * _nodes(), "rawRAM": b["ramQuotaMB"] * MIB},
        "controllers": {"flush": "%s/%s/controller/doFlush" % (PREFIX, b["name"])} if b["flush"] else {},
        "autoCompactionSettings": False,
        "purgeInterval": 3,
        "maxTTL": b["maxTTL"],
        "numVBuckets": b["numVBuckets"],
        "vBucketServerMap": {"numReplicas": replicas, "vBucketMap": vbmap},
        "nodes": [{"hostname": "127.0.0.1:%d" % p, "status": s} for p, s in zip(state.CLUSTER.ports, _statuses(b))],
    }
    for key in _UNSET_UNTIL_GIVEN:
        if key in b:
            doc[key] = b[key]
    return doc


def bucket_view(name):
    """The bucket as "/pools/default/buckets/<name>" reports it, or None for an unknown one.
    Caller holds state.LOCK."""
    b = _buckets.get(name)
    return None if b is None else _view(b)


def bucket_views():
    """{name: view} of every bucket, in listing order. Caller holds state.LOCK."""
    return {name: _view(b) for name, b in _buckets.items()}


def missing_on(name, node):
    """Whether the key-value side lacks bucket `name`: on node `node`, or (node None) everywhere.
    Caller holds state.LOCK."""
    b = _buckets.get(name)
    if b is None:
        return True
    missing = b["missing"]
    if missing is True:
        return True
    return node is not None and bool(missing) and node in missing


def is_memcached(name):
    """Whether bucket `name` is a memcached bucket (no vBuckets, ketama locator). Caller holds
    state.LOCK."""
    b = _buckets.get(name)
    return b is not None and b["bucketType"] == "memcached"


def set_vbmap(name, vbmap):
    """Replaces the vBucket map (node indexes per vBucket, active first) of bucket `name`. Caller
    holds state.LOCK."""
    _buckets[name]["vbmap"] = vbmap


def collection_ids(name):
    """The collection ids of bucket `name`'s manifest as it stands, or None for an unknown bucket.
    Caller holds state.LOCK."""
    b = _buckets.get(name)
    if b is None:
        return None
    return {c["uid"] for s in b["manifest"]["scopes"].values() for c in s["collections"].values()}


def _ram_summary(this_alloc):
    others = sum(x["ramQuotaMB"] * MIB for x in _buckets.values()) - this_alloc
    return {"ramSummary": {"total": _memory["total"], "otherBuckets": others, "nodesCount": _nodes(),
                           "thisAlloc": this_alloc, "thisUsed": 0,
                           "free": _memory["total"] - others - this_alloc}}


def _check_quota(form, this_alloc):
    """None, or the 400 reply for a quota the cluster cannot give."""
    if "ramQuotaMB" not in form:
        return None
    try:
        quota = int(form["ramQuotaMB"])
    except ValueError:
        return 400, json.dumps({"errors": {"ramQuota": "The RAM quota must be a number."}}).encode()
    others = sum(x["ramQuotaMB"] * MIB for x in _buckets.values()) - this_alloc
    if quota < 100:
        msg = "RAM quota cannot be less than 100 MiB"
    elif quota * MIB > _memory["total"] - others:
        msg = "RAM quota specified is too large to be provisioned into this cluster."
    else:
        return None
    return 400, json.dumps({"errors": {"ramQuota": msg}, "summaries": _ram_summary(this_alloc)}).encode()


def _form(body):
    """The form's fields, each with its last value."""
    return {k: v[-1] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}


def _number(text):
    return int(text)


def _flag(zero, one):
    def read(text):
        if text not in (zero, one):
            raise ValueError(text)
        return text == one
    return read


# Form key -> (record key, reading of the text) of the settings a bucket reports as set.
FORM_KEYS = {
    "replicaNumber": ("replicaNumber", _number),
    "replicaIndex": ("replicaIndex", _flag("0", "1")),
    "maxTTL": ("maxTTL", _number),
    "compressionMode": ("compressionMode", str),
    "durabilityMinLevel": ("durabilityMinLevel", str),
    "historyRetentionCollectionDefault": ("historyRetentionCollectionDefault", _flag("false", "true")),
    "historyRetentionBytes": ("historyRetentionBytes", _number),
    "historyRetentionSeconds": ("historyRetentionSeconds", _number),
}
_UNSET_UNTIL_GIVEN = ("compressionMode", "durabilityMinLevel", "historyRetentionCollectionDefault",
                      "historyRetentionBytes", "historyRetentionSeconds")


def _settings(form):
    """(the record members the form sets, None), or (None, the 400 reply for a value that does not read)."""
    out = {}
    for key, (member, read) in FORM_KEYS.items():
        if key in form:
            try:
                out[member] = read(form[key])
            except ValueError:
                return None, (400, json.dumps({"errors": {key: "invalid value %s" % form[key]}}).encode())
    return out, None


def _create(body):
    form = _form(body)
    name = form.get("name", "")
    if not name:
        return 400, json.dumps({"errors": {"name": "Bucket name needs to be specified"}}).encode()
    if name in _buckets:
        return 400, json.dumps({"errors": {"name": "Bucket with given name already exists"}}).encode()
    bad = _check_quota(form, 0)
    if bad:
        return bad
    settings, bad = _settings(form)
    if bad:
        return bad
    doc = dict(settings, ramQuotaMB=int(form.get("ramQuotaMB", 256)), warmup=1)
    if "numVBuckets" in form:
        doc["numVBuckets"] = int(form["numVBuckets"])
    for key in ("bucketType", "conflictResolutionType", "evictionPolicy", "storageBackend"):
        if form.get(key):
            doc[key] = form[key]
    if doc.get("bucketType") == "ephemeral" and "evictionPolicy" not in doc:
        doc["evictionPolicy"] = "noEviction"
    doc["flush"] = form.get("flushEnabled") == "1"
    b = _new_bucket(name, doc)
    b["form"] = form
    _buckets[name] = b
    return 202, b""


def _edit(b, body):
    form = _form(body)
    bad = _check_quota(form, b["ramQuotaMB"] * MIB)
    if bad:
        return bad
    for key in ("conflictResolutionType", "storageBackend", "bucketType"):
        if key in form and form[key] != b[key]:
            return 400, json.dumps({"errors": {key: "%s cannot be changed" % key}}).encode()
    if "evictionPolicy" in form and b["bucketType"] == "ephemeral" and form["evictionPolicy"] != b["evictionPolicy"]:
        return 400, json.dumps({"errors": {"evictionPolicy": "Eviction policy cannot be updated for ephemeral "
                                                             "buckets"}}).encode()
    settings, bad = _settings(form)
    if bad:
        return bad
    b.update(settings)
    if "ramQuotaMB" in form:
        b["ramQuotaMB"] = int(form["ramQuotaMB"])
    if "evictionPolicy" in form:
        b["evictionPolicy"] = form["evictionPolicy"]
    if "enableCrossClusterVersioning" in form:
        b["enableCrossClusterVersioning"] = form["enableCrossClusterVersioning"] == "true"
    if "flushEnabled" in form:
        b["flush"] = form["flushEnabled"] == "1"
    b["form"] = form
    return 200, b""


def manifest_view(name):
    """Bucket `name`'s manifest as ".../scopes" gives it (uids in hexadecimal), or None for an
    unknown bucket. Caller holds state.LOCK."""
    b = _buckets.get(name)
    return None if b is None else _manifest_view(b)


def _manifest_view(b):
    m = b["manifest"]
    scopes = []
    for sname, s in m["scopes"].items():
        cols = [{"name": cname, "uid": "%x" % c["uid"], "maxTTL": c["maxTTL"], "history": c["history"]}
                for cname, c in s["collections"].items()]
        scopes.append({"name": sname, "uid": "%x" % s["uid"], "collections": cols})
    return {"uid": "%x" % m["uid"], "scopes": scopes}


def _sync(b):
    """Lets a pending manifest change reach the other nodes once its time has come."""
    if b["pending"] is None:
        return
    uid, at = b["pending"]
    if at is not None and time.monotonic() >= at:
        b["node_uids"] = [uid] * len(b["node_uids"])
        b["pending"] = None


def _bulk_update(b, query, body):
    m = b["manifest"]
    if b["third_party_updates"] > 0:
        # Someone else's update landed first: the uid moves on under the caller's feet.
        b["third_party_updates"] -= 1
        m["uid"] += 1
        b["node_uids"] = [m["uid"]] * len(b["node_uids"])
        b["pending"] = None
    valid_on = urllib.parse.parse_qs(query).get("validOnUid")
    if valid_on and int(valid_on[0], 16) != m["uid"]:
        return 400, json.dumps({"errors": {"_": "validOnUid doesn't match the current manifest uid"}}).encode()
    try:
        doc = json.loads(body or b"{}")
    except ValueError:
        return 400, json.dumps({"errors": {"_": "Invalid JSON"}}).encode()
    scopes = {}
    for s in doc.get("scopes", []):
        old = m["scopes"].get(s["name"])
        if old is None:
            sid = 0 if s["name"] == "_default" else b["next_id"]
            b["next_id"] += sid != 0
            old = {"uid": sid, "collections": {}}
        cols = {}
        for c in s.get("collections", []):
            prev = old["collections"].get(c["name"])
            if prev is None:
                cid = 0 if c["name"] == "_default" else b["next_id"]
                b["next_id"] += cid != 0
            else:
                cid = prev["uid"]
            cols[c["name"]] = {"uid": cid, "maxTTL": c.get("maxTTL", 0), "history": c.get("history", False)}
        scopes[s["name"]] = {"uid": old["uid"], "collections": cols}
    m["scopes"] = scopes
    return _moved_on(b)


def _moved_on(b):
    """Moves the manifest's uid on after a change: node 0 has it at once, the others after the
    bucket's lag. The 200 reply of every manifest change."""
    m = b["manifest"]
    m["uid"] += 1
    _sync(b)
    b["node_uids"][0] = m["uid"]
    lag = b["manifest_lag"]
    b["pending"] = (m["uid"], None if lag == "never" else time.monotonic() + float(lag))
    _sync(b)
    return 200, json.dumps({"uid": "%x" % m["uid"]}).encode()


def _refusal(status, key, text):
    return status, json.dumps({"errors": {key: text}}).encode()


def _no_scope(name):
    return _refusal(404, "_", 'Scope with name "%s" is not found' % name)


def _no_collection(scope, name):
    return _refusal(404, "_", 'Collection with name "%s" in scope "%s" is not found' % (name, scope))


def _collection_settings(form):
    """({"maxTTL"?, "history"?} as the form gives them, None), or (None, the 400 reply)."""
    out = {}
    if "maxTTL" in form:
        try:
            out["maxTTL"] = int(form["maxTTL"])
        except ValueError:
            return None, _refusal(400, "maxTTL", "The value must be an integer")
    if "history" in form:
        if form["history"] not in ("true", "false"):
            return None, _refusal(400, "history", "The value must be one of the following: [true,false]")
        out["history"] = form["history"] == "true"
    return out, None


def _new_id(b):
    uid = b["next_id"]
    b["next_id"] += 1
    return uid


def _create_scope(b, body):
    name = _form(body).get("name", "")
    if not name:
        return _refusal(400, "name", "The value must be supplied")
    scopes = b["manifest"]["scopes"]
    if name in scopes:
        return _refusal(400, "_", 'Scope with name "%s" already exists' % name)
    scopes[name] = {"uid": _new_id(b), "collections": {}}
    return _moved_on(b)


def _drop_scope(b, name):
    if b["manifest"]["scopes"].pop(name, None) is None:
        return _no_scope(name)
    return _moved_on(b)


def _create_collection(b, scope, body):
    s = b["manifest"]["scopes"].get(scope)
    if s is None:
        return _no_scope(scope)
    form = _form(body)
    name = form.get("name", "")
    if not name:
        return _refusal(400, "name", "The value must be supplied")
    settings, bad = _collection_settings(form)
    if bad:
        return bad
    if name in s["collections"]:
        return _refusal(400, "_", 'Collection with name "%s" in scope "%s" already exists' % (name, scope))
    s["collections"][name] = dict({"uid": _new_id(b), "maxTTL": 0, "history": False}, **settings)
    return _moved_on(b)


def _update_collection(b, scope, name, body):
    s = b["manifest"]["scopes"].get(scope)
    if s is None:
        return _no_scope(scope)
    c = s["collections"].get(name)
    if c is None:
        return _no_collection(scope, name)
    settings, bad = _collection_settings(_form(body))
    if bad:
        return bad
    c.update(settings)
    return _moved_on(b)


def _drop_collection(b, scope, name):
    s = b["manifest"]["scopes"].get(scope)
    if s is None:
        return _no_scope(scope)
    if s["collections"].pop(name, None) is None:
        return _no_collection(scope, name)
    return _moved_on(b)


def _ensure_manifest(name, uid_text, body):
    """Waits, outside the lock, until every node has the manifest or the form's timeout passes."""
    try:
        want = int(uid_text, 16)
        timeout_ms = int(_form(body).get("timeout", "0"))
    except ValueError:
        return 400, b'{"errors":{"_":"invalid manifest uid or timeout"}}'
    deadline = time.monotonic() + timeout_ms / 1000.0
    while True:
        with state.LOCK:
            b = _buckets.get(name)
            if b is None:
                return 404, b"Requested resource not found.\r\n"
            _sync(b)
            if min(b["node_uids"]) >= want:
                return 200, b""
        if time.monotonic() >= deadline:
            return 504, b'{"errors":{"_":"timeout waiting for the manifest on every node"}}'
        time.sleep(0.01)


def handle(req):
    if req.path != PREFIX and not req.path.startswith(PREFIX + "/"):
        return None
    parts = [urllib.parse.unquote(p) for p in req.path[len(PREFIX):].split("/")[1:]]
    if len(parts) == 4 and parts[1:3] == ["scopes", "@ensureManifest"] and req.method == "POST":
        return _ensure_manifest(parts[0], parts[3], req.body)
    with state.LOCK:
        if not parts:
            if req.method == "GET":
                return 200, json.dumps([_view(b) for b in _buckets.values()]).encode()
            if req.method == "POST":
                return _create(req.body)
            return None
        b = _buckets.get(parts[0])
        if len(parts) == 1:
            if b is None:
                return 404, b"Requested resource not found.\r\n"
            if req.method == "GET":
                doc = _view(b)
                b["warmup"] = max(0, b["warmup"] - 1)
                return 200, json.dumps(doc).encode()
            if req.method == "POST":
                return _edit(b, req.body)
            if req.method == "DELETE":
                del _buckets[parts[0]]
                return 200, b""
            return None
        if len(parts) == 3 and parts[1:] == ["controller", "doFlush"] and req.method == "POST":
            if b is None:
                return 404, b"Requested resource not found.\r\n"
            if not b["flush"]:
                return 400, json.dumps({"_": "Flush is disabled for the bucket"}).encode()
            return 200, b""
        if len(parts) == 2 and parts[1] == "scopes":
            if b is None:
                return 404, b"Requested resource not found.\r\n"
            if req.method == "GET":
                return 200, json.dumps(_manifest_view(b)).encode()
            if req.method == "PUT":
                return _bulk_update(b, req.query, req.body)
            if req.method == "POST":
                return _create_scope(b, req.body)
            return None
        if len(parts) >= 3 and parts[1] == "scopes" and b is None:
            return 404, b"Requested resource not found.\r\n"
        if len(parts) == 3 and parts[1] == "scopes" and req.method == "DELETE":
            return _drop_scope(b, parts[2])
        if len(parts) == 4 and parts[1] == "scopes" and parts[3] == "collections" and req.method == "POST":
            return _create_collection(b, parts[2], req.body)
        if len(parts) == 5 and parts[1] == "scopes" and parts[3] == "collections":
            if req.method == "PATCH":
                return _update_collection(b, parts[2], parts[4], req.body)
            if req.method == "DELETE":
                return _drop_collection(b, parts[2], parts[4])
    return None


def control(method, path, doc):
    """POST /_sim/buckets/add {"name", "numVBuckets", "vbmap", "status", "warmup", "ramQuotaMB",
    "manifest_lag", "conflictResolutionType", "evictionPolicy", "storageBackend",
    "enableCrossClusterVersioning", "third_party_updates", ...}: a new bucket; POST /_sim/buckets/set:
    the same members change an existing one; POST /_sim/buckets/memory {"total": bytes}; GET
    /_sim/buckets/get/<name>: the bucket's record here (its last create or edit form under "form")."""
    with state.LOCK:
        if method == "POST" and path == "/_sim/buckets/add":
            _buckets[doc["name"]] = _new_bucket(doc["name"], doc)
        elif method == "POST" and path == "/_sim/buckets/set":
            b = _buckets.get(doc["name"])
            if b is None:
                return 404, b""
            _apply(b, doc)
        elif method == "POST" and path == "/_sim/buckets/memory":
            _memory["total"] = int(doc["total"])
        elif method == "GET" and path.startswith("/_sim/buckets/get/"):
            b = _buckets.get(path[len("/_sim/buckets/get/"):])
            if b is None:
                return 404, b""
            return 200, json.dumps(b).encode()
        else:
            return 404, b""
    return 200, b"{}"


def reset():
    _buckets.clear()
    _memory["total"] = 8 * 1024 * MIB
