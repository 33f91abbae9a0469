"""The application-telemetry collector: a websocket endpoint (RFC 6455) on each node's management
port, at the path that node advertises as "appTelemetryPath" in its "nodesExt" entry.

The collector pulls: a test asks it to send a command (one binary message, byte 0 the command,
GET_TELEMETRY = 0) and reads back what the client answered (byte 0 the status, then the metrics
text). The upgrade request goes through the server's usual checks first (scripted replies, then
the cluster's basic-authentication credentials: 401 without them), then the handshake: GET over
HTTP/1.1 with "Upgrade: websocket", "Connection: Upgrade", a "Sec-WebSocket-Key" of 16 bytes in
base64 and "Sec-WebSocket-Version: 13" (400 otherwise; 426 with "Sec-WebSocket-Version: 13" for a
missing upgrade or another version). No extension or subprotocol is taken.

On an open connection every client frame must be masked, without reserved bits, with a known
opcode, control frames unfragmented and at most 125 bytes, lengths in their shortest form, a
message at most MAX_MESSAGE bytes and text valid UTF-8; anything else is answered with a close
frame (1002, 1007 or 1009), a line on stderr and the end of the connection. Pings are answered
with a pong of the same payload (unless a test stopped that), a close frame with the same code,
after which the server closes the TCP connection. Frames from the server are never masked.

Controls under "/_sim/telemetry/" (JSON bodies, 400 for a bad one) are listed in
testing/README.md. State is guarded by state.LOCK (COND); a connection's socket writes by its own
lock.
"""
import base64
import hashlib
import json
import socket
import struct
import sys
import threading
import time

from . import state

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFAULT_PATH = "/telemetry/app"
MAX_MESSAGE = 16 << 20
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
KINDS = {TEXT: "text", BINARY: "binary"}

COND = threading.Condition(state.LOCK)  # signalled on every upgrade, connection change and reply

_path = [DEFAULT_PATH]
_advertise = [None]  # node indexes that advertise the path; None: every node
_answer_pings = {}  # node index (None: every node) -> False while its pings go unanswered
_conns = []  # connections since the last reset, in accept order
_upgrades = []  # every request at the path since the last reset
_replies = []  # every message received since the last reset
_next_id = [1]


class ProtocolError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


class Conn:
    def __init__(self, handler, node, authorization):
        self.sock = handler.connection
        self.rfile = handler.rfile
        self.id = _next_id[0]
        _next_id[0] += 1
        self.node = node
        self.port = handler.server.server_address[1]
        self.peer = "%s:%d" % handler.client_address[:2]
        self.authorization = authorization
        self.open = True
        self.pings = 0  # received; counted once answered (or not)
        self.ping_bytes = 0  # payload bytes of all pings received
        self.pongs = 0  # received
        self.sent = []  # commands sent and not yet answered, oldest first
        self.close_code = None  # of the client's close frame; 1005 for one without a code
        self.error = None
        self.close_sent = False
        self.wlock = threading.Lock()  # one frame on the wire at a time

    def doc(self):
        return {"id": self.id, "node": self.node, "port": self.port, "peer": self.peer, "open": self.open,
                "authorization": self.authorization, "pings": self.pings, "ping_bytes": self.ping_bytes,
                "pongs": self.pongs, "close_code": self.close_code, "error": self.error}

    def send(self, opcode, payload):
        with self.wlock:
            if self.close_sent:
                raise OSError("close frame already sent")
            if opcode == CLOSE:
                self.close_sent = True
            self.sock.sendall(frame(opcode, payload))

    def finish(self):
        """Ends the connection without a reset: our side is shut, then whatever the client still
        sends is read and dropped until it closes its side (at most 2 s)."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(2)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def cut(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


def unmask(key, data):
    n = len(data)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


def _exact(rfile, n):
    data = rfile.read(n)
    if len(data) < n:
        raise EOFError
    return data


def read_frame(rfile):
    """(fin, opcode, payload) of the next client frame."""
    b0, b1 = _exact(rfile, 2)
    fin, opcode, n = bool(b0 & 0x80), b0 & 0x0F, b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack(">H", _exact(rfile, 2))
        if n < 126:
            raise ProtocolError(1002, "16-bit length %d for a payload that fits in 7 bits" % n)
    elif n == 127:
        (n,) = struct.unpack(">Q", _exact(rfile, 8))
        if n >> 63:
            raise ProtocolError(1002, "64-bit length with its most significant bit set")
        if n < 1 << 16:
            raise ProtocolError(1002, "64-bit length %d for a payload that fits in 16 bits" % n)
    if b0 & 0x70:
        raise ProtocolError(1002, "reserved bits %#x set without an extension" % (b0 & 0x70))
    if opcode not in (CONT, TEXT, BINARY, CLOSE, PING, PONG):
        raise ProtocolError(1002, "unknown opcode %#x" % opcode)
    if opcode >= CLOSE and (not fin or n > 125):
        raise ProtocolError(1002, "control frame %#x fragmented or of %d bytes" % (opcode, n))
    if not b1 & 0x80:
        raise ProtocolError(1002, "unmasked frame from the client")
    if n > MAX_MESSAGE:
        raise ProtocolError(1009, "frame of %d bytes" % n)
    key = _exact(rfile, 4)
    return fin, opcode, unmask(key, _exact(rfile, n))


def _node_of(port):
    """The node index of a management port, else None. Caller holds state.LOCK."""
    ports = state.CLUSTER.ports
    return ports.index(port) if port in ports else None


def advertised(node):
    """The path node `node` advertises, or None. Caller holds state.LOCK."""
    if _advertise[0] is not None and node not in _advertise[0]:
        return None
    return _path[0]


def wants(handler):
    """Whether a request is the telemetry endpoint's: a GET at the path a management port's node
    advertises."""
    if handler.command != "GET":
        return False
    with COND:
        node = _node_of(handler.server.server_address[1])
        return node is not None and handler.path.partition("?")[0] == advertised(node)


def upgrade(handler):
    """Serves a request at the telemetry path: the server's checks, then the handshake and, once
    upgraded, the connection until it ends. Every such request is recorded with its Authorization
    header and the status it got (None when it got none)."""
    with COND:
        entry = {"node": _node_of(handler.server.server_address[1]), "path": handler.path,
                 "authorization": handler.headers.get("Authorization"), "status": None, "time": time.time()}
        _upgrades.append(entry)
        COND.notify_all()
    handler.sent_status = None
    handler.route(link=lambda h, req: _serve(h, req, entry))
    with COND:
        if entry["status"] is None:
            entry["status"] = handler.sent_status
            COND.notify_all()


def _tokens(value):
    return {t.strip().lower() for t in (value or "").split(",")}


def _handshake_problem(handler, req):
    """(status, text, headers) refusing the upgrade, or None."""
    h = {k.lower(): v for k, v in req.headers.items()}
    if "websocket" not in _tokens(h.get("upgrade")) or "upgrade" not in _tokens(h.get("connection")):
        return 426, "a websocket upgrade is required", {"Upgrade": "websocket", "Sec-WebSocket-Version": "13"}
    if handler.request_version != "HTTP/1.1":
        return 400, "the upgrade needs HTTP/1.1", {}
    if h.get("sec-websocket-version", "").strip() != "13":
        return 426, "unsupported Sec-WebSocket-Version", {"Sec-WebSocket-Version": "13"}
    try:
        key = base64.b64decode(h.get("sec-websocket-key", "").strip(), validate=True)
    except ValueError:
        key = b""
    if len(key) != 16:
        return 400, "Sec-WebSocket-Key is not 16 bytes in base64", {}
    return None


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.strip().encode() + GUID).digest()).decode()


def _serve(handler, req, entry):
    problem = _handshake_problem(handler, req)
    if problem:
        status, text, headers = problem
        handler.reply(status, text.encode(), dict(headers, **{"Content-Type": "text/plain"}))
        return
    handler.close_connection = True
    with COND:
        conn = Conn(handler, entry["node"], entry["authorization"])
    with conn.wlock:  # no frame goes out before the handshake's answer
        with COND:
            entry["status"] = 101
            _conns.append(conn)
            COND.notify_all()
        handler.send_response(101, "Switching Protocols")
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept_value(handler.headers["Sec-WebSocket-Key"]))
        handler.end_headers()
    try:
        _pump(conn)
    except ProtocolError as e:
        with COND:
            conn.error = str(e)
        sys.stderr.write("cluster_sim: telemetry node %d connection %d: %s; closing it\n" % (conn.node, conn.id, e))
        sys.stderr.flush()
        try:
            conn.send(CLOSE, struct.pack(">H", e.code) + str(e).encode()[:100])
        except OSError:
            pass
    except (EOFError, OSError):
        pass
    with COND:
        conn.open = False
        COND.notify_all()
    conn.finish()


def _pump(conn):
    kind, parts, size = None, [], 0
    while True:
        fin, opcode, payload = read_frame(conn.rfile)
        if opcode == PING:
            with COND:
                answer = _answer_pings.get(conn.node, _answer_pings.get(None, True))
            if answer:
                try:
                    conn.send(PONG, payload)
                except OSError:
                    if not conn.close_sent:  # after our close frame nothing more is sent
                        raise
            with COND:
                conn.pings += 1
                conn.ping_bytes += len(payload)
                COND.notify_all()
            continue
        if opcode == PONG:
            with COND:
                conn.pongs += 1
                COND.notify_all()
            continue
        if opcode == CLOSE:
            code = _close_code(payload)
            with COND:
                conn.close_code = code
                COND.notify_all()
            try:
                conn.send(CLOSE, payload[:2])  # echoes the code; no reply once we sent one
            except OSError:
                pass
            return
        if opcode == CONT and kind is None:
            raise ProtocolError(1002, "continuation frame outside a message")
        if opcode != CONT and kind is not None:
            raise ProtocolError(1002, "new message inside a fragmented one")
        if opcode != CONT:
            kind = opcode
        parts.append(payload)
        size += len(payload)
        if size > MAX_MESSAGE:
            raise ProtocolError(1009, "message of more than %d bytes" % MAX_MESSAGE)
        if fin:
            message = b"".join(parts)
            if kind == TEXT:
                try:
                    message.decode("utf-8")
                except UnicodeDecodeError:
                    raise ProtocolError(1007, "text message not valid UTF-8") from None
            _record_reply(conn, kind, message)
            kind, parts, size = None, [], 0


def _close_code(payload):
    if not payload:
        return 1005
    if len(payload) == 1:
        raise ProtocolError(1002, "close frame with a one-byte payload")
    (code,) = struct.unpack(">H", payload[:2])
    if not (1000 <= code <= 1011 and code not in (1004, 1005, 1006) or 3000 <= code <= 4999):
        raise ProtocolError(1002, "close code %d" % code)
    try:
        payload[2:].decode("utf-8")
    except UnicodeDecodeError:
        raise ProtocolError(1007, "close reason not valid UTF-8") from None
    return code


def _record_reply(conn, kind, message):
    with COND:
        if conn not in _conns:  # a connection of before the last reset
            return
        _replies.append({
            "conn": conn.id, "node": conn.node, "kind": KINDS[kind],
            "command": conn.sent.pop(0) if conn.sent else None,
            "status": message[0] if message else None,
            "data": message[1:].decode("utf-8", "replace"), "len": max(len(message) - 1, 0),
            "time": time.time(),
        })
        COND.notify_all()


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _index(doc, key):
    value = doc.get(key)
    if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
        raise ValueError("\"%s\" must be a non-negative integer" % key)
    return value


def _matching(doc):
    """The open connections a control body means ("conn", else "node", else all). Caller holds
    state.LOCK."""
    conn_id, node = _index(doc, "conn"), _index(doc, "node")
    return [c for c in _conns if c.open and (conn_id is None or c.id == conn_id)
            and (node is None or c.node == node)]


def _message(doc):
    if "hex" in doc:
        return bytes.fromhex(doc["hex"]), None
    command = doc.get("command", 0)
    if not isinstance(command, int) or isinstance(command, bool) or not 0 <= command <= 255:
        raise ValueError("\"command\" must be a byte, 0 to 255")
    return bytes([command]) + bytes.fromhex(doc.get("data_hex", "")), command


def _send(doc):
    message, command = _message(doc)
    with COND:
        targets = _matching(doc)
        if not targets:
            return _json(409, {"error": "no open telemetry connection"})
        conn = targets[-1]
        conn.sent.append(command if command is not None else (message[0] if message else None))
        before = sum(1 for r in _replies if r["conn"] == conn.id)
    try:
        conn.send(BINARY, message)
    except OSError as e:
        return _json(409, {"conn": conn.id, "error": "could not send: %s" % e})
    if not doc.get("wait"):
        return _json(200, {"conn": conn.id})

    def answered():
        return sum(1 for r in _replies if r["conn"] == conn.id) > before or not conn.open

    with COND:
        ok = COND.wait_for(answered, doc.get("timeout", 10))
        mine = [r for r in _replies if r["conn"] == conn.id]
        if len(mine) > before:
            return _json(200, {"conn": conn.id, "reply": mine[before]})
    if ok:
        return _json(409, {"conn": conn.id, "error": "the connection closed without a reply"})
    return _json(408, {"conn": conn.id, "error": "no reply"})


def _drop(doc):
    how = doc.get("how", "cut")
    if how not in ("cut", "close"):
        raise ValueError("\"how\" must be \"cut\" or \"close\"")
    code, grace = doc.get("code", 1001), doc.get("grace", 5)
    if not isinstance(code, int) or not 1000 <= code <= 4999:
        raise ValueError("\"code\" must be a close code, 1000 to 4999")
    if not isinstance(grace, (int, float)) or grace < 0:
        raise ValueError("\"grace\" must be a number of seconds")
    with COND:
        targets = _matching(doc)
    for conn in targets:
        if how == "close":
            try:
                conn.send(CLOSE, struct.pack(">H", code))
            except OSError:
                conn.cut()
            # A client that never answers the close frame is cut after a while.
            timer = threading.Timer(grace, conn.cut)
            timer.daemon = True
            timer.start()
        else:
            conn.cut()
    return _json(200, {"dropped": [c.id for c in targets]})


def _counts(doc):
    """Counts of the record, on doc["node"] when given. Caller holds state.LOCK."""
    node = _index(doc, "node")
    conns = [c for c in _conns if node is None or c.node == node]
    return {
        "connections": len(conns),
        "open": sum(1 for c in conns if c.open),
        "closed": sum(1 for c in conns if not c.open),
        "pings": sum(c.pings for c in conns),
        "pongs": sum(c.pongs for c in conns),
        "replies": sum(1 for r in _replies if node is None or r["node"] == node),
        "upgrades": sum(1 for u in _upgrades if node is None or u["node"] == node),
    }


def _await(doc):
    want = {k: doc[k] for k in ("connections", "open", "closed", "pings", "pongs", "replies", "upgrades")
            if k in doc}

    def reached():
        have = _counts(doc)
        return all(have[k] >= v for k, v in want.items())

    with COND:
        ok = COND.wait_for(reached, doc.get("timeout", 10))
        return _json(200 if ok else 408, _counts(doc))


def _connections():
    nodes = []
    for i in range(len(state.CLUSTER.ports)):
        mine = [c for c in _conns if c.node == i]
        nodes.append({"node": i, "open": sum(1 for c in mine if c.open), "total": len(mine)})
    return {"nodes": nodes, "connections": [c.doc() for c in _conns], "upgrades": [dict(u) for u in _upgrades]}


def _set(doc):
    unknown = set(doc) - {"path", "advertise"}
    if unknown:
        raise ValueError("unknown members: %s" % ", ".join(sorted(unknown)))
    path = doc.get("path", _path[0])
    if not isinstance(path, str) or not path.startswith("/"):
        raise ValueError("\"path\" must be a text starting with \"/\"")
    advertise = doc.get("advertise", _advertise[0])
    if advertise is not None and not (isinstance(advertise, list) and all(isinstance(i, int) for i in advertise)):
        raise ValueError("\"advertise\" must be a list of node indexes or null")
    _path[0] = path
    _advertise[0] = advertise


def handle(req):
    return None


def control(method, path, doc):
    route = (method, path[len("/_sim/telemetry/"):])
    try:
        if route == ("POST", "send"):
            return _send(doc)
        if route == ("POST", "drop"):
            return _drop(doc)
        if route == ("POST", "await"):
            return _await(doc)
        with COND:
            if route == ("GET", "replies"):
                return _json(200, list(_replies))
            if route == ("GET", "connections"):
                return _json(200, _connections())
            if route == ("POST", "pings"):
                node = _index(doc, "node")
                if node is None:
                    _answer_pings.clear()
                _answer_pings[node] = bool(doc.get("answer", True))
                return _json(200, {})
            if route == ("POST", "set"):
                _set(doc)
                return _json(200, {})
    except (ValueError, TypeError) as e:
        return _json(400, {"error": str(e)})
    return _json(404, {"error": "no such control path"})


def reset():
    """Called by /_sim/reset with state.LOCK held: open connections are cut, the record emptied,
    the path and ping answers back to their start."""
    for conn in _conns:
        if conn.open:
            conn.cut()
    _conns.clear()
    _upgrades.clear()
    _replies.clear()
    _answer_pings.clear()
    _path[0] = DEFAULT_PATH
    _advertise[0] = None
    COND.notify_all()
