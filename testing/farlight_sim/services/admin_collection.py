"""Scope and collection administration (`orvelle.admin.collection.v1.CollectionAdminService`),
answered from a store of buckets, scopes and collections.

A bucket comes into the store the first time a call names it, with scope "_default" holding
collection "_default"; every bucket starts with manifest uid 0. A change moves that bucket's uid on
by one and answers it in `manifest_uid`. A collection keeps `max_expiry_secs` and
`history_retention_enabled` with their presence: what a create leaves absent stays absent, an update
changes only the fields it carries. ListCollections answers the scopes and their collections in the
order they were created.

Refusals, each with a `google.rpc.ResourceInfo` detail naming the resource ("scope" or
"collection", the resource name "<scope>" or "<scope>/<collection>"): a scope or collection that
is not there NOT_FOUND, one that is there already ALREADY_EXISTS; an empty scope or collection name
INVALID_ARGUMENT without a detail. Scripted replies come first, as for every call.

Control under "/_sim/admin_collection/": GET store: {bucket: {"uid", "scopes": {scope: {collection:
{"max_expiry_secs"?, "history_retention_enabled"?}}}}}.
"""
import copy

from farlight_sim import calls, replies, state

SERVICE = "orvelle.admin.collection.v1.CollectionAdminService"

_responses = {}
_store = {}  # bucket -> {"uid": n, "scopes": {scope: {collection: {field: value}}}}; guarded by state.LOCK


def setup(protocol, grpc_port):
    for name in DEFAULTS:
        _responses[name] = protocol.methods[f"/{SERVICE}/{name}"].response


def reset():
    _store.clear()


def _bucket(name):
    return _store.setdefault(name, {"uid": 0, "scopes": {"_default": {"_default": {}}}})


def _refuse(code, message, resource_type=None, resource_name=""):
    doc = {"code": code, "message": message}
    if resource_type:
        doc["details"] = [{"@type": "google.rpc.ResourceInfo", "resource_type": resource_type,
                           "resource_name": resource_name}]
    raise calls.Refused(replies.status(doc))


def _names(req, collection):
    if not req.scope_name:
        _refuse("INVALID_ARGUMENT", "scope name must be given")
    if collection and not req.collection_name:
        _refuse("INVALID_ARGUMENT", "collection name must be given")


def _scope(bucket, name):
    scope = bucket["scopes"].get(name)
    if scope is None:
        _refuse("NOT_FOUND", f"scope {name} not found", "scope", name)
    return scope


def _collection(scope, scope_name, name):
    c = scope.get(name)
    if c is None:
        _refuse("NOT_FOUND", f"collection {scope_name}/{name} not found", "collection", f"{scope_name}/{name}")
    return c


def _settings(req):
    return {f: getattr(req, f) for f in ("max_expiry_secs", "history_retention_enabled") if req.HasField(f)}


def _changed(name, bucket):
    bucket["uid"] += 1
    return _responses[name](manifest_uid=bucket["uid"])


def list_collections(call):
    out = _responses["ListCollections"]()
    with state.LOCK:
        bucket = _bucket(call.request.bucket_name)
        out.manifest_uid = bucket["uid"]
        for sname, cols in bucket["scopes"].items():
            scope = out.scopes.add(name=sname)
            for cname, fields in cols.items():
                scope.collections.add(name=cname, **fields)
    return out


def create_scope(call):
    req = call.request
    _names(req, False)
    with state.LOCK:
        bucket = _bucket(req.bucket_name)
        if req.scope_name in bucket["scopes"]:
            _refuse("ALREADY_EXISTS", f"scope {req.scope_name} already exists", "scope", req.scope_name)
        bucket["scopes"][req.scope_name] = {}
        return _changed("CreateScope", bucket)


def delete_scope(call):
    req = call.request
    _names(req, False)
    with state.LOCK:
        bucket = _bucket(req.bucket_name)
        _scope(bucket, req.scope_name)
        del bucket["scopes"][req.scope_name]
        return _changed("DeleteScope", bucket)


def create_collection(call):
    req = call.request
    _names(req, True)
    with state.LOCK:
        bucket = _bucket(req.bucket_name)
        scope = _scope(bucket, req.scope_name)
        if req.collection_name in scope:
            name = f"{req.scope_name}/{req.collection_name}"
            _refuse("ALREADY_EXISTS", f"collection {name} already exists", "collection", name)
        scope[req.collection_name] = _settings(req)
        return _changed("CreateCollection", bucket)


def update_collection(call):
    req = call.request
    _names(req, True)
    with state.LOCK:
        bucket = _bucket(req.bucket_name)
        _collection(_scope(bucket, req.scope_name), req.scope_name, req.collection_name).update(_settings(req))
        return _changed("UpdateCollection", bucket)


def delete_collection(call):
    req = call.request
    _names(req, True)
    with state.LOCK:
        bucket = _bucket(req.bucket_name)
        scope = _scope(bucket, req.scope_name)
        _collection(scope, req.scope_name, req.collection_name)
        del scope[req.collection_name]
        return _changed("DeleteCollection", bucket)


def control(method, path, doc):
    if (method, path) == ("GET", "store"):
        with state.LOCK:
            return 200, copy.deepcopy(_store)
    return None


DEFAULTS = {"ListCollections": list_collections, "CreateScope": create_scope, "DeleteScope": delete_scope,
            "CreateCollection": create_collection, "UpdateCollection": update_collection,
            "DeleteCollection": delete_collection}
