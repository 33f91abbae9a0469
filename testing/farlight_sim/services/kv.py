"""The key-value service (`orvelle.kv.v1.KvService`): an in-memory document store per bucket,
scope and collection, so that unscripted calls work end to end (scripted replies still come first).

A request that names no bucket is not a document call: it gets an empty response message (a
stream: no message), as the transport's own tests expect of a bare call. Otherwise:

- Documents: value (bytes), flags word, CAS (fresh and strictly rising for every change), expiry
  (Unix seconds, 0 for none; an expired document reads as missing), lock and extended attributes.
  `expiry_secs` is a duration from now (0: none), `expiry_time` a point in time. An unset expiry
  gives a created document none and leaves an existing one's as it is (Upsert keeps it only with
  `preserve_expiry_on_existing`; Replace and Touch with `expiry_secs` 0 clear it).
- Failures carry the details the client reads: a missing document NOT_FOUND and an existing one
  ALREADY_EXISTS, each with a ResourceInfo ("document", the key); a locked one FAILED_PRECONDITION
  with a PreconditionFailure "LOCKED"; a `cas` that is not the document's ABORTED with an
  ErrorInfo "CAS_MISMATCH". Unlock of a document not locked: FAILED_PRECONDITION, "NOT_LOCKED".
- Locks: GetAndLock gives the document a new CAS and locks it for `lock_time` seconds (0: 15,
  at most 30); while locked, reads show the CAS 0xffffffffffffffff and a change must carry the
  lock's CAS (which unlocks it), else LOCKED; Unlock takes the lock's CAS.
- Counters: the value is decimal text of an unsigned 64-bit number; Increment wraps, Decrement
  stops at 0; a missing document is created with `initial` (and the request's expiry) when that is
  set, else NOT_FOUND; a value that is no such number INVALID_ARGUMENT. The response's `content`
  is the value's bits as a signed number.
- Remove leaves a deletion that keeps the system extended attributes (names starting "_"); only
  the sub-document calls with `access_deleted` see it.
- LookupIn and MutateIn go through the key-value simulator's path engine (kv_sim/subdoc.py, its
  path syntax and "$document"). A lookup path fails alone, in its `status`: a missing path
  NOT_FOUND with a ResourceInfo ("path", the path), a path that exists ALREADY_EXISTS likewise,
  and FAILED_PRECONDITION with the PreconditionFailure "PATH_MISMATCH", "DOC_NOT_JSON",
  "VALUE_OUT_OF_RANGE" (a value or delta that does not fit the operation) or
  "PATH_VALUE_OUT_OF_RANGE" (a counter leaving 64 bits); an invalid path INVALID_ARGUMENT. An
  exists path answers the content true or false. A mutation is all or nothing: the first failing
  path fails the call with that cause; counters give their new number as content, other paths
  none. `store_semantic` as sent (unset reads as replace).
- GetAllReplicas streams the active copy and then the "replicas" setting's number of replica
  copies (same content, flags and CAS); a missing document ends the stream with NOT_FOUND.
- Compression: a write's `content_compressed` is a Snappy block, decoded before it is stored (one
  that does not decode: INVALID_ARGUMENT). A read answers `content_compressed` when its request
  sets `compression` and the "compress" setting is on (or asks COMPRESSION_ENABLED_ALWAYS).
- Get's `project` reduces a JSON document to the named paths (names only; an array index in a
  projection is INVALID_ARGUMENT); durability levels are accepted and change nothing.
- Mutation tokens: vBucket = CRC32 of the key (bits 16-30) modulo 1024, a fixed uuid per bucket
  and a sequence number per vBucket.

Control under "/_sim/kv/" (JSON bodies; a document is named by "bucket", "scope", "collection",
"key"):
  POST settings {"compress": bool, "replicas": n}: changes those given; answers the settings.
  POST put {document, "value" (text) or "value_b64", "flags", "expiry" (Unix seconds)}: stores a
       document as it is (for values no call writes); answers {"cas"}.
  POST read {document}: {"value_b64", "flags", "cas", "expiry", "locked", "deleted", "xattrs"},
       404 when there is none.
"""
import base64
import json
import time
import zlib

import grpc
from google.protobuf import any_pb2, symbol_database

from farlight_sim import calls, replies, state
from kv_sim import compression, subdoc

SERVICE = "orvelle.kv.v1.KvService"

MAX_U64 = (1 << 64) - 1
NUM_VBUCKETS = 1024
LOCK_DEFAULT, LOCK_MAX = 15, 30
DEFAULT_SETTINGS = {"compress": False, "replicas": 1}

# Guarded by state.LOCK: {(bucket, scope, collection): {key: document}}, the settings, the last
# CAS given and the sequence number per (bucket, vBucket).
_collections = {}
_settings = dict(DEFAULT_SETTINGS)
_last_cas = 0
_seqnos = {}
_pb = None  # the kv.proto module


def setup(protocol, grpc_port):
    global _pb
    _pb = protocol.module("orvelle/kv/v1/kv.proto")[0]


def reset():
    global _last_cas
    _collections.clear()
    _seqnos.clear()
    _settings.clear()
    _settings.update(DEFAULT_SETTINGS)
    _last_cas = 0


# ---- Failures, with the first detail the client's status mapping reads.

def _rpc(name):
    return symbol_database.Default().GetSymbol(name)


def _rich(code, message, detail):
    """The google.rpc.Status of a failure, its detail packed as the first one."""
    st = _rpc("google.rpc.Status")(code=code.value[0], message=message)
    if detail is not None:
        packed = any_pb2.Any()
        packed.Pack(detail)
        st.details.append(packed)
    return st


def _refused(code, message, detail=None):
    return calls.Refused(replies.Status(code, message, _rich(code, message, detail).SerializeToString()
                                        if detail is not None else None))


def _resource(kind, name):
    return _rpc("google.rpc.ResourceInfo")(resource_type=kind, resource_name=name)


def _precondition(kind, description=""):
    return _rpc("google.rpc.PreconditionFailure")(violations=[{"type": kind, "description": description}])


def _not_found(key):
    return _refused(grpc.StatusCode.NOT_FOUND, "document not found", _resource("document", key))


def _exists(key):
    return _refused(grpc.StatusCode.ALREADY_EXISTS, "document already exists", _resource("document", key))


def _locked():
    return _refused(grpc.StatusCode.FAILED_PRECONDITION, "document is locked", _precondition("LOCKED"))


def _cas_mismatch():
    return _refused(grpc.StatusCode.ABORTED, "cas mismatch",
                    _rpc("google.rpc.ErrorInfo")(reason="CAS_MISMATCH", domain="orvelle.kv"))


def _invalid(message):
    return _refused(grpc.StatusCode.INVALID_ARGUMENT, message)


# The path engine's statuses as (code, message, detail maker taking the path).
_PATH_CAUSES = {
    subdoc.PATH_NOT_FOUND: (grpc.StatusCode.NOT_FOUND, "path not found", lambda p: _resource("path", p)),
    subdoc.PATH_EXISTS: (grpc.StatusCode.ALREADY_EXISTS, "path already exists", lambda p: _resource("path", p)),
    subdoc.PATH_MISMATCH: (grpc.StatusCode.FAILED_PRECONDITION, "path mismatch",
                           lambda p: _precondition("PATH_MISMATCH")),
    subdoc.NOT_JSON: (grpc.StatusCode.FAILED_PRECONDITION, "document is not JSON",
                      lambda p: _precondition("DOC_NOT_JSON")),
    subdoc.CANT_INSERT: (grpc.StatusCode.FAILED_PRECONDITION, "value cannot be inserted",
                         lambda p: _precondition("VALUE_OUT_OF_RANGE")),
    subdoc.BAD_DELTA: (grpc.StatusCode.FAILED_PRECONDITION, "invalid delta",
                       lambda p: _precondition("VALUE_OUT_OF_RANGE")),
    subdoc.BAD_RANGE: (grpc.StatusCode.FAILED_PRECONDITION, "number out of range",
                       lambda p: _precondition("PATH_VALUE_OUT_OF_RANGE")),
}


def _path_cause(status, path):
    code, message, detail = _PATH_CAUSES.get(status, (grpc.StatusCode.INVALID_ARGUMENT, "invalid path", None))
    return code, message, detail(path) if detail else None


# ---- The store.

def _named(req):
    return bool(req.bucket_name)


def _where(req):
    return _collections.setdefault((req.bucket_name, req.scope_name, req.collection_name), {})


def _new_cas():
    global _last_cas
    _last_cas = max(_last_cas + 1, time.time_ns())
    return _last_cas


def _token(resp_token, req):
    vb = ((zlib.crc32(req.key.encode()) >> 16) & 0x7fff) % NUM_VBUCKETS
    key = (req.bucket_name, vb)
    _seqnos[key] = _seqnos.get(key, 0) + 1
    resp_token.bucket_name = req.bucket_name
    resp_token.vbucket_id = vb
    resp_token.vbucket_uuid = zlib.crc32(req.bucket_name.encode()) | 1 << 40
    resp_token.seq_no = _seqnos[key]


def _doc(req, deleted=False):
    """The live document of a request (with deleted: a deletion too), or None; expiries and locks
    that have run out take effect here."""
    coll = _where(req)
    doc = coll.get(req.key)
    if doc is None:
        return None
    now = time.time()
    if doc["expiry"] and now >= doc["expiry"] and not doc["deleted"]:
        _tombstone(doc)
    if doc["lock_until"] and now >= doc["lock_until"]:
        doc["lock_until"] = 0
    if doc["deleted"] and not deleted:
        return None
    return doc


def _tombstone(doc):
    doc.update(value=b"", flags=0, expiry=0, deleted=True, lock_until=0,
               xattrs={k: v for k, v in doc["xattrs"].items() if k.startswith("_")})


def _live(req):
    doc = _doc(req)
    if doc is None:
        raise _not_found(req.key)
    return doc


def _fresh(req, value=b"", flags=0, expiry=0, xattrs=None):
    doc = {"value": value, "flags": flags, "cas": _new_cas(), "expiry": expiry, "xattrs": xattrs or {},
           "deleted": False, "lock_until": 0, "lock_cas": 0}
    _where(req)[req.key] = doc
    return doc


def _expiry_of(req):
    """(given, Unix seconds or 0) of the request's oneof `expiry`."""
    which = req.WhichOneof("expiry")
    if which == "expiry_secs":
        return True, int(time.time()) + req.expiry_secs if req.expiry_secs else 0
    if which == "expiry_time":
        return True, max(req.expiry_time.seconds, 0)
    return False, 0


def _check_write(doc, cas=None):
    """Refuses a change of a locked document without its lock's CAS, or one whose `cas` is not the
    document's. cas: the request's CAS, None when it has none. The change itself ends the lock."""
    if doc["lock_until"]:
        if cas != doc["lock_cas"]:
            raise _locked()
    elif cas and cas != doc["cas"]:
        raise _cas_mismatch()


def _cas_of(req):
    return req.cas if req.HasField("cas") else None


def _content_in(req):
    which = req.WhichOneof("content")
    if which == "content_compressed":
        value = compression.inflate(req.content_compressed)
        if value is None:
            raise _invalid("content_compressed is not a Snappy block")
        return value
    return req.content_uncompressed if which else b""


def _read(resp, doc, req, value=None):
    value = doc["value"] if value is None else value
    wanted = req.HasField("compression") and (
        _settings["compress"] or req.compression == _pb.COMPRESSION_ENABLED_ALWAYS)
    if wanted:
        resp.content_compressed = compression.compress(value)
    else:
        resp.content_uncompressed = value
    resp.content_flags = doc["flags"]
    resp.cas = MAX_U64 if doc["lock_until"] else doc["cas"]
    if doc["expiry"]:
        resp.expiry.seconds = doc["expiry"]
    return resp


def _written(resp, doc, req):
    resp.cas = doc["cas"]
    _token(resp.mutation_token, req)
    return resp


def _document_call(name, fn):
    """A unary default: fn(request) under the lock for requests that name a bucket."""
    def handle(call):
        if not _named(call.request):
            return getattr(_pb, name + "Response")()
        with state.LOCK:
            return fn(call.request)
    return handle


# ---- Whole-document calls.

def _get(req):
    doc = _live(req)
    value = doc["value"]
    if req.project:
        value = _project(value, req.project)
    return _read(_pb.GetResponse(), doc, req, value)


def _project(value, paths):
    try:
        body = json.loads(value)
    except (ValueError, UnicodeDecodeError):
        raise _refused(grpc.StatusCode.FAILED_PRECONDITION, "document is not JSON",
                       _precondition("DOC_NOT_JSON")) from None
    out = {}
    for path in paths:
        try:
            parts = subdoc.parse_path(path)
            if any(not isinstance(p, str) for p in parts):
                raise _invalid(f"projection of array elements is not supported: {path}")
            found = subdoc.get(body, parts)
        except subdoc.PathError:
            continue
        node = out
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = found
    return json.dumps(out, separators=(",", ":")).encode()


def _touched(req):
    """The live, unlocked document with the request's new expiry and a new CAS."""
    doc = _live(req)
    if doc["lock_until"]:
        raise _locked()
    doc.update(expiry=_expiry_of(req)[1], cas=_new_cas())
    return doc


def _get_and_touch(req):
    return _read(_pb.GetAndTouchResponse(), _touched(req), req)


def _get_and_lock(req):
    doc = _live(req)
    if doc["lock_until"]:
        raise _locked()
    seconds = req.lock_time or LOCK_DEFAULT
    doc["cas"] = doc["lock_cas"] = _new_cas()
    doc["lock_until"] = time.time() + min(seconds, LOCK_MAX)
    resp = _read(_pb.GetAndLockResponse(), doc, req)
    resp.cas = doc["cas"]
    return resp


def _unlock(req):
    doc = _live(req)
    if not doc["lock_until"]:
        raise _refused(grpc.StatusCode.FAILED_PRECONDITION, "document is not locked", _precondition("NOT_LOCKED"))
    if req.cas != doc["lock_cas"]:
        raise _cas_mismatch()
    doc["lock_until"] = 0
    return _pb.UnlockResponse()


def _touch(req):
    return _written(_pb.TouchResponse(), _touched(req), req)


def _exists_call(req):
    doc = _doc(req)
    if doc is None:
        return _pb.ExistsResponse()
    return _pb.ExistsResponse(result=True, cas=MAX_U64 if doc["lock_until"] else doc["cas"])


def _insert(req):
    value = _content_in(req)
    if _doc(req) is not None:
        raise _exists(req.key)
    doc = _fresh(req, value, req.content_flags, _expiry_of(req)[1])
    return _written(_pb.InsertResponse(), doc, req)


def _upsert(req):
    value = _content_in(req)
    doc = _doc(req)
    given, expiry = _expiry_of(req)
    if doc is None:
        doc = _fresh(req, value, req.content_flags, expiry)
    else:
        _check_write(doc)
        keep = not given and req.HasField("preserve_expiry_on_existing") and req.preserve_expiry_on_existing
        doc.update(value=value, flags=req.content_flags, cas=_new_cas(), lock_until=0,
                   expiry=doc["expiry"] if keep else expiry)
    return _written(_pb.UpsertResponse(), doc, req)


def _replace(req):
    value = _content_in(req)
    doc = _live(req)
    _check_write(doc, _cas_of(req))
    given, expiry = _expiry_of(req)
    doc.update(value=value, flags=req.content_flags, cas=_new_cas(), lock_until=0,
               expiry=expiry if given else doc["expiry"])
    return _written(_pb.ReplaceResponse(), doc, req)


def _remove(req):
    doc = _live(req)
    _check_write(doc, _cas_of(req))
    _tombstone(doc)
    doc["cas"] = _new_cas()
    return _written(_pb.RemoveResponse(), doc, req)


def _counter(increment):
    def run(req):
        doc = _doc(req)
        if doc is None:
            if not req.HasField("initial"):
                raise _not_found(req.key)
            value = req.initial & MAX_U64
            doc = _fresh(req, str(value).encode(), 0, _expiry_of(req)[1])
        else:
            _check_write(doc)
            text = doc["value"]
            if not text.isdigit() or len(text) > 20 or int(text) > MAX_U64:
                raise _invalid("the document's value is not a counter")
            value = int(text)
            value = (value + req.delta) & MAX_U64 if increment else max(value - req.delta, 0)
            doc.update(value=str(value).encode(), cas=_new_cas(), lock_until=0)
        resp = (_pb.IncrementResponse if increment else _pb.DecrementResponse)()
        resp.content = value - (1 << 64) if value >> 63 else value
        return _written(resp, doc, req)
    return run


def _adjoin(append):
    def run(req):
        doc = _live(req)
        _check_write(doc, _cas_of(req))
        doc.update(value=doc["value"] + req.content if append else req.content + doc["value"], cas=_new_cas(),
                   lock_until=0)
        return _written((_pb.AppendResponse if append else _pb.PrependResponse)(), doc, req)
    return run


# ---- Sub-document calls.

def _lookup_op(entry):
    """(path engine opcode, its path flags) of a lookup entry."""
    xattr = entry.HasField("flags") and entry.flags.xattr
    flags = subdoc.FLAG_XATTR if xattr else 0
    ops = _pb.LookupInRequest.Spec
    if entry.operation == ops.OPERATION_GET:
        return (subdoc.GET_DOC if not entry.path and not xattr else subdoc.GET), flags
    if entry.operation == ops.OPERATION_EXISTS:
        return subdoc.EXISTS, flags
    if entry.operation == ops.OPERATION_COUNT:
        return subdoc.GET_COUNT, flags
    raise _invalid(f"unknown lookup operation {entry.operation}")


def _lookup_in(req):
    access_deleted = req.HasField("flags") and req.flags.access_deleted
    ops = [_lookup_op(s) for s in req.specs]
    doc = _doc(req, deleted=access_deleted)
    if doc is None:
        raise _not_found(req.key)
    resp = _pb.LookupInResponse(cas=MAX_U64 if doc["lock_until"] else doc["cas"])
    for entry, (op, flags) in zip(req.specs, ops):
        out = resp.specs.add()
        try:
            value = subdoc._lookup_one(None, doc, op, flags, entry.path)
            out.content = b"true" if op == subdoc.EXISTS else value
        except subdoc.PathError as e:
            if op == subdoc.EXISTS and e.status == subdoc.PATH_NOT_FOUND:
                out.content = b"false"
                continue
            out.status.CopyFrom(_rich(*_path_cause(e.status, entry.path)))
    return resp


_MUTATE_OPS = None


def _mutate_op(entry):
    global _MUTATE_OPS
    if _MUTATE_OPS is None:
        o = _pb.MutateInRequest.Spec
        _MUTATE_OPS = {o.OPERATION_INSERT: subdoc.DICT_ADD, o.OPERATION_UPSERT: subdoc.DICT_SET,
                       o.OPERATION_REPLACE: subdoc.REPLACE, o.OPERATION_REMOVE: subdoc.DELETE,
                       o.OPERATION_ARRAY_APPEND: subdoc.PUSH_LAST, o.OPERATION_ARRAY_PREPEND: subdoc.PUSH_FIRST,
                       o.OPERATION_ARRAY_INSERT: subdoc.INSERT, o.OPERATION_ARRAY_ADD_UNIQUE: subdoc.ADD_UNIQUE,
                       o.OPERATION_COUNTER: subdoc.COUNTER}
    op = _MUTATE_OPS.get(entry.operation)
    if op is None:
        raise _invalid(f"unknown mutation operation {entry.operation}")
    flags = entry.flags if entry.HasField("flags") else None
    return op, (subdoc.FLAG_MKDIR_P if flags and flags.create_path else 0) | (
        subdoc.FLAG_XATTR if flags and flags.xattr else 0)


def _mutate_in(req):
    sem = _pb.MutateInRequest
    semantic = req.store_semantic if req.HasField("store_semantic") else sem.STORE_SEMANTIC_REPLACE
    access_deleted = req.HasField("flags") and req.flags.access_deleted
    ops = [_mutate_op(s) for s in req.specs]
    doc = _doc(req, deleted=True)
    alive = doc is not None and not doc["deleted"]
    if semantic == sem.STORE_SEMANTIC_INSERT and alive:
        raise _exists(req.key)
    reach = alive or (doc is not None and access_deleted and semantic != sem.STORE_SEMANTIC_INSERT)
    if not reach:
        if semantic == sem.STORE_SEMANTIC_REPLACE:
            raise _not_found(req.key)
        if _cas_of(req):
            raise _not_found(req.key)
    else:
        _check_write(doc, _cas_of(req))
    deleted = reach and doc["deleted"]
    xattrs = json.loads(json.dumps(doc["xattrs"])) if doc is not None and (reach or access_deleted) else {}
    # A new document starts as the key-value simulator's would: [] under a root array operation.
    body = {} if reach else subdoc._fresh_body(
        [(op, flags, entry.path, entry.content) for entry, (op, flags) in zip(req.specs, ops)])
    if reach and doc["value"]:
        try:
            body = subdoc._body(doc)
        except subdoc.PathError:
            body = None  # not JSON: only the specs that reach into the body fail
    results = []
    for entry, (op, flags) in zip(req.specs, ops):
        try:
            if flags & subdoc.FLAG_XATTR:
                if entry.path.startswith("$"):
                    raise subdoc.PathError(subdoc.CANNOT_MODIFY_VATTR)
                got = subdoc.mutate(xattrs, op, subdoc.parse_path(entry.path), flags | subdoc.FLAG_MKDIR_P,
                                    entry.content)
            else:
                if body is None:
                    raise subdoc.PathError(subdoc.NOT_JSON)
                got = subdoc.mutate(body, op, subdoc.parse_path(entry.path), flags, entry.content)
        except subdoc.PathError as e:
            code, message, detail = _path_cause(e.status, entry.path)
            raise _refused(code, f"entry {len(results)}: {message}", detail) from None
        results.append(got)
    given, expiry = _expiry_of(req)
    value = b"" if deleted else json.dumps(body, separators=(",", ":")).encode()
    if reach:
        doc.update(value=value, xattrs=xattrs, cas=_new_cas(), lock_until=0,
                   expiry=expiry if given else doc["expiry"])
    else:
        doc = _fresh(req, value, 0, expiry, xattrs)
    resp = _written(_pb.MutateInResponse(), doc, req)
    for got in results:
        out = resp.specs.add()
        if got is not None:
            out.content = got
    return resp


def _get_all_replicas(call):
    req = call.request
    if not _named(req):
        return
    with state.LOCK:
        doc = _live(req)
        copies = [_pb.GetAllReplicasResponse(is_replica=i > 0, content=doc["value"], content_flags=doc["flags"],
                                             cas=doc["cas"]) for i in range(1 + _settings["replicas"])]
    yield from copies


DEFAULTS = {name: _document_call(name, fn) for name, fn in {
    "Get": _get, "GetAndTouch": _get_and_touch, "GetAndLock": _get_and_lock, "Unlock": _unlock, "Touch": _touch,
    "Exists": _exists_call, "Insert": _insert, "Upsert": _upsert, "Replace": _replace, "Remove": _remove,
    "Increment": _counter(True), "Decrement": _counter(False), "Append": _adjoin(True), "Prepend": _adjoin(False),
    "LookupIn": _lookup_in, "MutateIn": _mutate_in}.items()}
DEFAULTS["GetAllReplicas"] = _get_all_replicas


# ---- Control.

class _Named:
    """A control body's document name, shaped as a request."""

    def __init__(self, doc):
        names = [doc.get(k) for k in ("bucket", "scope", "collection", "key")]
        if any(not isinstance(n, str) for n in names) or not names[0]:
            raise replies.BadScript("a document is named by \"bucket\", \"scope\", \"collection\" and \"key\" (text)")
        self.bucket_name, self.scope_name, self.collection_name, self.key = names


def _settings_control(doc):
    changed = dict(_settings)
    if "compress" in doc:
        if not isinstance(doc["compress"], bool):
            raise replies.BadScript("compress is true or false")
        changed["compress"] = doc["compress"]
    if "replicas" in doc:
        n = doc["replicas"]
        if not isinstance(n, int) or isinstance(n, bool) or not 0 <= n <= 3:
            raise replies.BadScript("replicas is a number from 0 to 3")
        changed["replicas"] = n
    _settings.update(changed)
    return 200, dict(_settings)


def _put(doc):
    name = _Named(doc)
    if "value_b64" in doc:
        try:
            value = base64.b64decode(doc["value_b64"], validate=True)
        except (ValueError, TypeError):
            raise replies.BadScript("value_b64 is not base64") from None
    elif isinstance(doc.get("value"), str):
        value = doc["value"].encode()
    else:
        raise replies.BadScript("a document has \"value\" (text) or \"value_b64\"")
    flags, expiry = doc.get("flags", 0), doc.get("expiry", 0)
    if any(not isinstance(v, int) or isinstance(v, bool) or v < 0 for v in (flags, expiry)):
        raise replies.BadScript("flags and expiry are numbers")
    return 200, {"cas": str(_fresh(name, value, flags, expiry)["cas"])}


def _read_control(doc):
    found = _doc(_Named(doc), deleted=True)
    if found is None:
        return 404, {"error": "no such document"}
    return 200, {"value_b64": base64.b64encode(found["value"]).decode(), "flags": found["flags"],
                 "cas": str(found["cas"]), "expiry": found["expiry"], "locked": bool(found["lock_until"]),
                 "deleted": found["deleted"], "xattrs": found["xattrs"]}


def control(method, path, doc):
    handlers = {"settings": _settings_control, "put": _put, "read": _read_control}
    if method != "POST" or path not in handlers:
        return None
    with state.LOCK:
        return handlers[path](doc)
