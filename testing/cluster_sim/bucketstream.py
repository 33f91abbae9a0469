"""Bucket watching: the bucket list with its continuous-backup keys, and each bucket's streamed
settings ("/pools/default/bucketsStreaming/<name>"), one JSON object per chunk. A name this area
does not keep is left to configstream.py (the key-value buckets' configuration stream).

A stream starts with the bucket as it is and gets the bucket again on every change made through
the control paths, so a test can change a bucket while a client follows it. The area answers the
bucket list only once a test has used its control paths (until a reset), so that other areas may
serve the list otherwise.
"""
import json
import threading
import urllib.parse

from . import state

MIB = 1048576
LIST_PATH = "/pools/default/buckets"
STREAM_PREFIX = "/pools/default/bucketsStreaming/"
# How long an idle stream waits before it checks whether its client went away.
HEARTBEAT = 0.1
# The cluster manager ends each streamed object with blank lines.
SEPARATOR = b"\n\n\n\n"

# Guarded by state.LOCK, which COND wraps.
COND = threading.Condition(state.LOCK)
_active = [False]
_buckets = {}  # name -> record; insertion order is the listing order
_streams = []  # open streams
_uuid_counter = [0]


def _view(b):
    """The bucket as the cluster manager reports it."""
    doc = {
        "name": b["name"],
        "uuid": b["uuid"],
        "bucketType": b["bucketType"],
        "replicaNumber": 1,
        "replicaIndex": False,
        "evictionPolicy": "valueOnly",
        "conflictResolutionType": "seqno",
        "storageBackend": "vorrik",
        "quota": {"ram": 256 * MIB, "rawRAM": 256 * MIB},
        "controllers": {},
        "autoCompactionSettings": False,
        "purgeInterval": 3,
    }
    if b["enabled"] is not None:
        doc["continuousBackupEnabled"] = b["enabled"]
        doc["continuousBackupInterval"] = b["interval"]
        doc["continuousBackupLocation"] = b["location"]
    for key in b["omit"]:
        doc.pop(key, None)
    return doc


def _line(b):
    return json.dumps(_view(b), separators=(",", ":")).encode() + SEPARATOR


class _Stream:
    """One open stream: an iterator of chunks for the server's chunked reply. b"" is a heartbeat
    (the server checks its client), None cuts the connection."""

    def __init__(self, name, first):
        self.name = name
        self.pending = [first]
        self.done = False

    def __iter__(self):
        return self

    def __next__(self):
        with COND:
            if not self.pending and not self.done:
                COND.wait(HEARTBEAT)
            if self.pending:
                return self.pending.pop(0)
            if self.done:
                self._drop()
                raise StopIteration
        return b""

    def close(self):
        with COND:
            self._drop()

    def _drop(self):
        if self in _streams:
            _streams.remove(self)
            COND.notify_all()


def _push(name, chunk):
    for s in _streams:
        if s.name == name and not s.done:
            s.pending.append(chunk)
    COND.notify_all()


def _end(name, cut):
    for s in _streams:
        if s.name == name and not s.done:
            if cut:
                s.pending.append(None)
            s.done = True
    COND.notify_all()


def _set(doc):
    name = doc["name"]
    b = _buckets.get(name)
    if b is None:
        _uuid_counter[0] += 1
        b = {"name": name, "uuid": "%032x" % (0xCB00 + _uuid_counter[0]), "bucketType": "salvane",
             "enabled": None, "interval": 0, "location": "", "omit": []}
        _buckets[name] = b
    for key in ("uuid", "bucketType", "enabled", "interval", "location", "omit"):
        if key in doc:
            b[key] = doc[key]
    if not doc.get("quiet"):
        _push(name, _line(b))


def handle(req):
    if req.method != "GET":
        return None
    if req.path == LIST_PATH:
        with state.LOCK:
            if not _active[0]:
                return None
            docs = [_view(b) for b in _buckets.values()]
        return 200, json.dumps(docs, separators=(",", ":")).encode()
    if req.path.startswith(STREAM_PREFIX):
        name = urllib.parse.unquote(req.path[len(STREAM_PREFIX):])
        with COND:
            b = _buckets.get(name)
            if b is None:
                return None  # configstream.py streams the key-value buckets, or answers 404
            s = _Stream(name, _line(b))
            _streams.append(s)
            COND.notify_all()
        return 200, s
    return None


def control(method, path, doc):
    """POST set {"name", "uuid", "bucketType", "enabled" (null: no continuous-backup keys),
    "interval", "location", "omit": [keys left out], "quiet": no push to the streams};
    POST remove {"name"} (its streams end); POST push {"name", "line"} (a raw chunk);
    POST end {"name", "cut"} (end its streams, cut: without the last chunk);
    GET streams: {"name": open streams}."""
    op = path[len("/_sim/bucketstream/"):]
    with COND:
        _active[0] = True
        if method == "GET" and op == "streams":
            counts = {}
            for s in _streams:
                counts[s.name] = counts.get(s.name, 0) + 1
            return 200, json.dumps(counts).encode()
        if method != "POST":
            return None
        if op == "set":
            _set(doc)
        elif op == "remove":
            _buckets.pop(doc["name"], None)
            _end(doc["name"], False)
        elif op == "push":
            _push(doc["name"], doc["line"].encode() + SEPARATOR)
        elif op == "end":
            _end(doc["name"], doc.get("cut", False))
        else:
            return None
    return 200, b"{}"


def reset():
    """Runs with state.LOCK held."""
    _active[0] = False
    _buckets.clear()
    _uuid_counter[0] = 0
    for s in _streams:
        s.done = True
    COND.notify_all()
