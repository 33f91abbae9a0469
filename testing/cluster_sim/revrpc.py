"""The far end of the reverse-RPC link: "RPCCONNECT", then JSON-RPC 1.0 as the cluster manager.

A service connects with "RPCCONNECT <path>" (basic authentication and scripted replies as for any
request). A path ending in "/test" is the probe of a URL change: it gets a bare 200. Any other
path gets "HTTP/1.1 200 OK" with no body and becomes a link: the simulator writes the request
frames a test asks for and records every response line it reads back.

Control, under /_sim/revrpc/ (JSON bodies; "link" picks a link by its index, default the newest
open one):
- POST call {"method": "AuthCacheSvc.UpdateDB", "params": [...], "id": 1, "wait": true}: writes
  the request as one JSON line; with "wait", answers with the response of that id (504 after
  "timeout" seconds, default 10). 409 when there is no open link.
- POST raw {"data": "text"}: writes the bytes as they are (several frames, broken ones).
- POST early {"data": "text"}: bytes written in the same send as the next link's response head.
- POST drop: shuts every open link down.
- POST wait {"links": n, "answers": n, "closed": n, "timeout": s}: until at least n links were
  accepted, n response lines read and n links closed; 504 on timeout.
- GET state: {"links": [{"path", "open"}], "answers": [{"link", "raw", "json"}]}.
"""
import json
import socket
import threading

from . import state

COND = threading.Condition(state.LOCK)  # signalled on every new link, answer and closed link

_links = []  # every link accepted, in order
_answers = []  # response lines read, in order of arrival
_early = []  # bytes for the next response head


class Link:
    def __init__(self, handler, path):
        self.handler = handler
        self.path = path
        self.open = True
        self.wlock = threading.Lock()  # one frame on the wire at a time

    def send(self, data):
        with self.wlock:
            self.handler.connection.sendall(data)

    def drop(self):
        try:
            self.handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def handle(req):
    return None


def serve(handler, req):
    """Answers an RPCCONNECT that passed authentication, and serves the link until it ends."""
    if req.path.endswith("/test"):
        handler.reply(200)
        return
    handler.close_connection = True
    with COND:
        early = b"".join(_early)
        _early.clear()
    link = Link(handler, req.path)
    # Head and early frames in one send, so they arrive in one segment.
    link.send(b"HTTP/1.1 200 OK\r\n\r\n" + early)
    with COND:
        _links.append(link)
        index = len(_links) - 1
        COND.notify_all()
    pending = b""
    try:
        while True:
            chunk = handler.rfile.read1(65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                try:
                    doc = json.loads(text)
                except ValueError:
                    doc = None
                with COND:
                    _answers.append({"link": index, "raw": text, "json": doc})
                    COND.notify_all()
    except OSError:
        pass
    with COND:
        link.open = False
        if pending:
            _answers.append({"link": index, "raw": pending.decode("utf-8", "replace"), "json": None})
        COND.notify_all()


def _pick(doc):
    """The link a control request means; None when there is none open."""
    if "link" in doc:
        i = doc["link"]
        return _links[i] if 0 <= i < len(_links) and _links[i].open else None
    for link in reversed(_links):
        if link.open:
            return link
    return None


def _state():
    return {"links": [{"path": l.path, "open": l.open} for l in _links], "answers": list(_answers)}


def _send(doc, data):
    with COND:
        link = _pick(doc)
    if link is None:
        return False
    try:
        link.send(data)
    except OSError:
        return False
    return True


def _wait_for(pred, timeout):
    with COND:
        ok = COND.wait_for(pred, timeout)
        return ok, _state()


def control(method, path, doc):
    op = path[len("/_sim/revrpc/"):]
    if method == "GET" and op == "state":
        with COND:
            return 200, json.dumps(_state()).encode()
    if method != "POST":
        return None
    timeout = doc.get("timeout", 10)
    if op == "call":
        frame = {"method": doc["method"], "params": doc.get("params"), "id": doc.get("id")}
        if not _send(doc, (json.dumps(frame) + "\n").encode()):
            return 409, b"{}"
        if not doc.get("wait"):
            return 200, b"{}"
        want = doc.get("id")

        def answered():
            return any(a["json"] is not None and a["json"].get("id") == want for a in _answers)

        ok, _ = _wait_for(answered, timeout)
        if not ok:
            return 504, b"{}"
        with COND:
            found = [a for a in _answers if a["json"] is not None and a["json"].get("id") == want]
        return 200, json.dumps(found[-1]).encode()
    if op == "raw":
        return (200, b"{}") if _send(doc, doc["data"].encode()) else (409, b"{}")
    if op == "early":
        with COND:
            _early.append(doc["data"].encode())
        return 200, b"{}"
    if op == "drop":
        with COND:
            open_links = [l for l in _links if l.open]
        for link in open_links:
            link.drop()
        return 200, b"{}"
    if op == "wait":
        def reached():
            closed = sum(1 for l in _links if not l.open)
            return (len(_links) >= doc.get("links", 0) and len(_answers) >= doc.get("answers", 0)
                    and closed >= doc.get("closed", 0))

        ok, st = _wait_for(reached, timeout)
        return (200 if ok else 504), json.dumps(st).encode()
    return None


def reset():
    """Called by /_sim/reset with state.LOCK held."""
    for link in _links:
        if link.open:
            link.drop()
    _links.clear()
    _answers.clear()
    _early.clear()
