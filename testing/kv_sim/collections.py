"""GET_COLLECTION_ID (0xbb) and GET_COLLECTIONS_MANIFEST (0xba), answered from the bucket's
manifest as cluster_sim has it now, so that a manifest change (a collection dropped and created
again gets a new id) shows at once. Holding an id reply back is a scripted answer's "hold".
"""
import json
import struct

from cluster_sim import buckets, state

from . import config, dispatch, framing

GET_COLLECTIONS_MANIFEST, GET_COLLECTION_ID = 0xba, 0xbb
UNKNOWN_COLLECTION, UNKNOWN_SCOPE = 0x88, 0x8c


def _manifest(conn):
    """The selected bucket's manifest view, or the Reply that refuses the request."""
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    with state.LOCK:
        view = buckets.manifest_view(conn.bucket)
    if view is None:
        return dispatch.Reply(framing.NO_BUCKET)
    return view


@dispatch.handles(GET_COLLECTIONS_MANIFEST)
def get_manifest(conn, packet):
    view = _manifest(conn)
    if isinstance(view, dispatch.Reply):
        return view
    return dispatch.Reply(value=json.dumps(view).encode(), datatype=config.json_datatype(conn))


@dispatch.handles(GET_COLLECTION_ID)
def get_collection_id(conn, packet):
    """Value "scope.collection"; extras: the manifest uid u64, then the collection id u32."""
    view = _manifest(conn)
    if isinstance(view, dispatch.Reply):
        return view
    path = packet.value.decode("utf-8", "replace")
    if path.count(".") != 1:
        return dispatch.Reply(framing.INVALID_ARGS)
    scope_name, collection_name = (part or "_default" for part in path.split("."))
    scope = next((s for s in view["scopes"] if s["name"] == scope_name), None)
    if scope is None:
        return dispatch.Reply(UNKNOWN_SCOPE)
    collection = next((c for c in scope["collections"] if c["name"] == collection_name), None)
    if collection is None:
        return dispatch.Reply(UNKNOWN_COLLECTION)
    return dispatch.Reply(extras=struct.pack(">QI", int(view["uid"], 16), int(collection["uid"], 16)))
