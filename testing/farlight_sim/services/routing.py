"""The routing service (`orvelle.routing.v1.RoutingService`).

An unscripted WatchRouting stream sends the latest update for its request's bucket (a request
without "bucket_name" is its own key, apart from the empty name), then every update pushed to it,
and lasts until the client cancels it or a control ends it. Until a test sets one, the update of
a key is a one-node topology on this server's address (revision [1]; with a bucket named also a
vBucket routing of 1024 vBuckets, all local to that node).

Control under "/_sim/routing/" (JSON bodies; "bucket" is a name, or null/absent for the streams
that name no bucket; "any": true means every stream and every key):
  POST update {"bucket", "any", "update": WatchRoutingResponse JSON}: becomes the key's latest
       update (with "any": every key's) and is sent to the open streams of that key; answers
       {"streams": n}.
  POST end {"bucket", "any", "status": status (see replies.py; default OK)}: ends those streams.
  GET  streams: [{"id" (of the call record), "bucket", "sent"}] of the open default streams.
"""
from google.protobuf import json_format

from farlight_sim import calls, replies, state

SERVICE = "orvelle.routing.v1.RoutingService"

ANY = object()
_response = None
_port = 0
_latest = {}    # key (bucket name or None) or ANY -> WatchRoutingResponse; guarded by state.LOCK
_streams = []   # open default streams; guarded by state.LOCK


class _Stream:
    def __init__(self, call, key):
        self.call = call
        self.key = key
        self.pending = []
        self.end = None  # replies.Status once a control ends it


def setup(protocol, grpc_port):
    global _response, _port
    _response = protocol.methods[f"/{SERVICE}/WatchRouting"].response
    _port = grpc_port


def reset():
    _latest.clear()
    for s in _streams:
        s.end = replies.Status(replies.code_of("OK"))


def _default_update(key):
    doc = {"revision": [1], "endpoints": [{"id": "node-0", "server_group": "group-0", "address": f"127.0.0.1:{_port}"}]}
    if key is not None:
        doc["vbucket_data_routing"] = {"num_vbuckets": 1024,
                                       "endpoints": [{"endpoint_idx": 0, "local_vbuckets": list(range(1024))}]}
    return json_format.ParseDict(doc, _response())


def watch_routing(call):
    key = call.request.bucket_name if call.request.HasField("bucket_name") else None
    stream = _Stream(call, key)
    with state.LOCK:
        first = next((_latest[k] for k in (key, ANY) if k in _latest), None)
        if first is None:
            first = _default_update(key)
        _streams.append(stream)
    try:
        yield first
        while True:
            with state.LOCK:
                state.LOCK.wait_for(lambda: stream.pending or stream.end or call.entry["ended"])
                if call.entry["ended"]:
                    return
                if stream.pending:
                    update = stream.pending.pop(0)
                else:
                    raise calls.Refused(stream.end)
            yield update
    finally:
        with state.LOCK:
            _streams.remove(stream)


DEFAULTS = {"WatchRouting": watch_routing}


def _matching(doc):
    if doc.get("any"):
        return ANY, list(_streams)
    key = doc.get("bucket")
    if key is not None and not isinstance(key, str):
        raise replies.BadScript("bucket must be text or null")
    return key, [s for s in _streams if s.key == key]


def control(method, path, doc):
    if method == "GET" and path == "streams":
        with state.LOCK:
            return 200, [{"id": s.call.entry["id"], "bucket": s.key, "sent": s.call.entry["sent"]} for s in _streams]
    if method != "POST" or path not in ("update", "end"):
        return None
    if path == "update":
        update = replies.parse_message(_response, doc.get("update") or {})
        with state.LOCK:
            key, streams = _matching(doc)
            if key is ANY:
                _latest.clear()  # every key's latest is this one now
            _latest[key] = update
            for s in streams:
                s.pending.append(update)
            state.LOCK.notify_all()
        return 200, {"streams": len(streams)}
    status = replies.status(doc["status"]) if doc.get("status") is not None else replies.Status(replies.code_of("OK"))
    with state.LOCK:
        _, streams = _matching(doc)
        for s in streams:
            s.end = status
        state.LOCK.notify_all()
    return 200, {"streams": len(streams)}
