"""The bucket configuration stream of the key-value buckets: "/pools/default/bs/<name>" and, for
buckets that bucketstream.py does not keep, "/pools/default/bucketsStreaming/<name>", on the
management ports, with --kv.

A stream is chunked: the bucket's configuration document exactly as the key-value side's
GET_CLUSTER_CONFIG gives it on the node of that management port ("$HOST" for the node itself, see
kv_sim/config.py), then the document again whenever its (epoch, revision) changes; the documents
are separated by blank lines. A bucket removed (or reset) ends its streams. The name is the rest
of the path, percent-decoded, so "a%20b%2Fc" is the bucket "a b/c". A bucket that is "missing"
everywhere (buckets.py) or unknown is 404 on both paths.

Switches (control "/_sim/configstream/set"): "bs": false makes "bs" answer 404 (an older cluster
manager); "unauthorized": true makes both paths answer 401, whatever the credentials.
"""
import json
import urllib.parse

from . import buckets, state

BS_PREFIX = "/pools/default/bs/"
STREAMING_PREFIX = "/pools/default/bucketsStreaming/"
# How long an idle stream waits before it checks for a new revision and for its client.
HEARTBEAT = 0.1
SEPARATOR = b"\n\n\n\n"
NOT_FOUND = 404, b"Requested resource not found.\r\n", {"Content-Type": "text/plain"}

_switches = {"bs": True, "unauthorized": False}  # guarded by state.LOCK
_streams = []  # open streams, guarded by state.LOCK


def _condition():
    from . import bucketstream  # its condition wraps state.LOCK; one condition wakes both areas

    return bucketstream.COND


def _document(node, name):
    """(version, bytes) of bucket `name`'s configuration on node `node`, or None when it is gone.
    Takes state.LOCK itself."""
    from kv_sim import config  # the key-value side builds the documents; loaded with --kv

    with state.LOCK:
        if buckets.missing_on(name, None):
            return None
    doc = config.bucket_config(node, name)
    if doc is None:
        return None
    return (doc.get("revEpoch", 0), doc["rev"]), config.encode(doc)


class _Stream:
    """One open stream: an iterator of chunks for the server's chunked reply (b"": a heartbeat,
    None: cut the connection)."""

    def __init__(self, name, node, path, first):
        self.name, self.node, self.path = name, node, path
        self.version = first[0]
        self.pending = [first[1] + SEPARATOR]
        self.sent = 0
        self.done = False
        self.cut = False

    def __iter__(self):
        return self

    def __next__(self):
        cond = _condition()
        with cond:
            if not self.pending and not self.done and self._version() == self.version:
                cond.wait(HEARTBEAT)
            if self.pending:
                self.sent += 1
                return self.pending.pop(0)
            if self.done:
                self._drop()
                if self.cut:
                    return None
                raise StopIteration
            now = self._version()
        if now == self.version:
            return b""
        out = _document(self.node, self.name)
        with cond:
            if out is None:
                self.done = True
                return b""
            self.version = out[0]
            self.sent += 1
        return out[1] + SEPARATOR

    def _version(self):
        from kv_sim import clustermap

        return clustermap.version()

    def close(self):
        with _condition():
            self._drop()

    def _drop(self):
        if self in _streams:
            _streams.remove(self)
            _condition().notify_all()


def _node_of(port):
    """The node index of a management port, else None. Caller holds state.LOCK."""
    ports = state.CLUSTER.ports
    return ports.index(port) if port in ports else None


def handle(req):
    if req.method != "GET":
        return None
    if req.path.startswith(BS_PREFIX):
        path, rest = "bs", req.path[len(BS_PREFIX):]
    elif req.path.startswith(STREAMING_PREFIX):
        path, rest = "bucketsStreaming", req.path[len(STREAMING_PREFIX):]
    else:
        return None
    from kv_sim import server as kv_server

    with state.LOCK:
        node = _node_of(req.port)
        if node is None or not kv_server.started():
            # Without the key-value side only bucketstream's own buckets stream.
            return NOT_FOUND if path == "bucketsStreaming" else None
        if _switches["unauthorized"]:
            return 401, b"", {"Content-Type": "text/plain"}
        if path == "bs" and not _switches["bs"]:
            return NOT_FOUND
        name = urllib.parse.unquote(rest)
        if buckets.bucket_view(name) is None:
            return NOT_FOUND
    first = _document(node, name)
    if first is None:
        return NOT_FOUND
    s = _Stream(name, node, path, first)
    with _condition():
        _streams.append(s)
        _condition().notify_all()
    return 200, s


def changed():
    """Wakes the open streams after a control change, so that a new revision goes out at once."""
    with _condition():
        _condition().notify_all()


def _matches(s, doc):
    return doc.get("name", s.name) == s.name and doc.get("node", s.node) == s.node


def control(method, path, doc):
    """POST set {"bs": false, "unauthorized": true}; GET streams; POST end {"name", "node", "cut"};
    POST push {"name", "node", "line"} (see testing/README.md)."""
    op = path[len("/_sim/configstream/"):]
    with _condition():
        if method == "GET" and op == "streams":
            return 200, json.dumps([{"name": s.name, "node": s.node, "path": s.path, "sent": s.sent}
                                    for s in _streams if not s.done]).encode()
        if method != "POST":
            return None
        if op == "set":
            unknown = set(doc) - set(_switches)
            if unknown:
                return 400, json.dumps({"error": "unknown switches: %s" % ", ".join(sorted(unknown))}).encode()
            for key in doc:
                _switches[key] = bool(doc[key])
        elif op == "end":
            ended = 0
            for s in _streams:
                if not s.done and _matches(s, doc):
                    s.done, s.cut = True, bool(doc.get("cut"))
                    ended += 1
            _condition().notify_all()
            return 200, json.dumps({"ended": ended}).encode()
        elif op == "push":
            sent = 0
            for s in _streams:
                if not s.done and _matches(s, doc):
                    s.pending.append(doc["line"].encode() + SEPARATOR)
                    sent += 1
            _condition().notify_all()
            return 200, json.dumps({"sent": sent}).encode()
        else:
            return None
    return 200, b"{}"


def reset():
    """Runs with state.LOCK held: the switches back, every stream ended."""
    _switches.update(bs=True, unauthorized=False)
    for s in _streams:
        s.done = True
    _condition().notify_all()
