"""The key-value listeners: one per node on 127.0.0.1 (and, with TLS, a second one per node that
speaks TLS; see tls.py), one thread per connection.

A connection reads one request at a time and answers it before reading the next, so a delayed
answer holds up the requests behind it while the client's pipelined writes wait in the socket.
A node can be stopped (its listeners closed, its connections cut) and started again on the same
ports. Client input is hostile: an unknown magic, a body over framing.MAX_BODY, lengths that run past
the body, a framed request before AltRequests was negotiated or a bad collection prefix close the
connection with a line on stderr. Answers to server-initiated requests (magic 0x81 from the
client) are recorded and otherwise ignored.
"""
import socket
import ssl
import struct
import sys
import threading
import time

from cluster_sim import state

from . import (answers, clustermap, collections, config, dcp, dispatch, documents, faults, framing, hello, observe, rangescan, record, sasl, scram,  # noqa: F401
               settings, stats, subdoc, tls)  # (the handler modules register their opcodes when imported)

F = framing.FEATURE

_live = {}  # connection id -> Conn, guarded by settings.LOCK
_started = [False]
# node index -> {"sockets": [listening sockets], "stopped": bool, "context": TLS context or None},
# guarded by settings.LOCK.
_nodes = {}


def log(text):
    print("kv_sim: " + text, file=sys.stderr, flush=True)


class Conn:
    """One client connection. Its fields are used by its own thread; `send` also by the control
    side (server-initiated packets)."""

    def __init__(self, node, sock, port, peer):
        self.node, self.sock = node, sock
        self.features = frozenset()
        self.bucket = None
        self.user = None
        self.sasl = {}  # a mechanism's state between SASL_AUTH and SASL_STEP
        self.dcp = None  # what DCP_OPEN and DCP_CONTROL made of the connection
        self.entry = record.open_conn(node, port, "%s:%d" % peer)
        self.id = self.entry["id"]
        self._write = threading.Lock()

    def send(self, data):
        with self._write:
            self.sock.sendall(data)

    def drop(self):
        """Cuts the connection from any thread; its own thread then sees the end and cleans up."""
        try:
            getattr(self.sock, "raw", self.sock).shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _recv_exact(sock, n):
    """n bytes, or None at the end of input before the first byte."""
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            if not buf:
                return None
            raise framing.Malformed("connection closed %d bytes into a %d-byte read" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def _answer(conn, packet, features, start, item):
    """Answers one request; False when the connection is to be closed."""
    fault = faults.take(conn.node, packet) or {}
    if fault.get("delay"):
        time.sleep(float(fault["delay"]))  # the scripted delay itself
    if fault.get("drop") == "after_read":
        return False
    if fault.get("no_reply"):
        return True
    # The record shows the request's effect before the client can see the answer.
    return answers.run(conn, packet, features, start, item, fault, lambda: _record_state(conn))


def _record_state(conn):
    dcp_state = None if conn.dcp is None else dict(conn.dcp, controls=dict(conn.dcp["controls"]))
    record.update(conn.entry, features=sorted(conn.features), bucket=conn.bucket, user=conn.user, dcp=dcp_state)


def _serve(conn):
    try:
        if isinstance(conn.sock, tls.TlsSocket):
            try:
                conn.sock.handshake()
            except ssl.SSLError as e:
                log("node %d connection %d: TLS handshake failed: %s; closing it" % (conn.node, conn.id, e))
                return
        while True:
            raw = _recv_exact(conn.sock, framing.HEADER_LEN)
            if raw is None:
                return
            magic, body_len = framing.parse_header(raw)
            start = time.monotonic()
            request = magic in (framing.MAGIC_REQ, framing.MAGIC_REQ_EXT)
            if request and faults.take_before_read(conn.node, raw[1]):
                opaque = struct.unpack_from(">I", raw, 12)[0]
                record.add_packet(conn.entry, (magic, raw[1], opaque), conn.features, unread=True)
                return
            body = _recv_exact(conn.sock, body_len) if body_len else b""
            if body is None:
                raise framing.Malformed("connection closed before a %d-byte body" % body_len)
            features = conn.features
            packet = framing.decode_packet(raw, body, F["Collections"] in features)
            item = record.add_packet(conn.entry, packet, features)
            if not request:
                continue
            if packet.framed and F["AltRequests"] not in features:
                raise framing.Malformed("framed request before AltRequests was negotiated")
            answered = _answer(conn, packet, features, start, item)
            _record_state(conn)
            if not answered:
                return
    except framing.Malformed as e:
        log("node %d connection %d: %s; closing it" % (conn.node, conn.id, e))
    except OSError:
        pass  # the client went away
    finally:
        with settings.LOCK:
            _live.pop(conn.id, None)
        try:
            conn.sock.close()
        except OSError:
            pass
        record.update(conn.entry, open=False)


def _running(node, listener):
    with settings.LOCK:
        return listener in _nodes[node]["sockets"]


def _accept(node, listener, context):
    port = listener.getsockname()[1]
    while True:
        try:
            sock, peer = listener.accept()
        except OSError as e:
            if not _running(node, listener):
                return  # the node was stopped
            log("node %d: accept failed: %s" % (node, e))
            time.sleep(0.05)  # out of descriptors: give the open connections a moment
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            sock = tls.TlsSocket(sock, context)
        conn = Conn(node, sock, port, peer)
        # Checked and registered at once, so that a stop either sees the connection or refuses it.
        with settings.LOCK:
            running = listener in _nodes[node]["sockets"]
            if running:
                _live[conn.id] = conn
        if not running:  # accepted just as the node stopped
            sock.close()
            record.update(conn.entry, open=False)
            return
        threading.Thread(target=_serve, args=(conn,), daemon=True).start()


def _bind(port):
    """A listening socket on 127.0.0.1:port (0: an ephemeral port). SO_REUSEADDR lets a stopped
    node listen on its port again while its cut connections are in TIME_WAIT."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(128)
    except OSError:
        s.close()
        raise
    return s


def _listen(count):
    return [_bind(0) for _ in range(count)]


def _start_accepting(node, sockets, context):
    for i, s in enumerate(sockets):
        threading.Thread(target=_accept, args=(node, s, context if i else None), daemon=True).start()


def serve(count, context=None):
    """Starts one listener per node, and with a TLS context (tls.server_context) one TLS listener
    per node too; returns their ports in node order (the TLS ports: [] without TLS)."""
    listeners = _listen(count)
    tls_listeners = _listen(count) if context else []
    ports = [s.getsockname()[1] for s in listeners]
    tls_ports = [s.getsockname()[1] for s in tls_listeners]
    with settings.LOCK:
        for table in settings.TABLES:
            table.resize(count)
        state.CLUSTER.kv_ports = list(ports)
        state.CLUSTER.kv_tls_ports = list(tls_ports)
        for node in range(count):
            _nodes[node] = {"sockets": [listeners[node]] + ([tls_listeners[node]] if context else []),
                            "stopped": False, "context": context}
        _started[0] = True
    for node in range(count):
        _start_accepting(node, _nodes[node]["sockets"], context)
    return ports, tls_ports


def _open_counts():
    """Open connections per node index, from the record. Caller holds settings.LOCK."""
    counts = [0] * len(_nodes)
    for entry in record.open_entries():
        counts[entry["node"]] += 1
    return counts


def connections():
    """[{"node", "open", "listening", "port", "tls_port"}] per node. Caller holds settings.LOCK."""
    counts = _open_counts()
    c = state.CLUSTER
    return [{"node": n, "open": counts[n], "listening": not _nodes[n]["stopped"], "port": c.kv_ports[n],
             "tls_port": c.kv_tls_ports[n] if c.kv_tls_ports else None} for n in range(len(_nodes))]


def await_open(doc):
    """Waits until the open connections (of doc["node"], else of every node) number exactly
    doc["open"], or doc["timeout"] seconds (default 10) pass. (reached, connections())."""
    node, want = doc.get("node"), doc["open"]
    if isinstance(want, bool) or not isinstance(want, int) or want < 0:
        raise ValueError("\"open\" is a count of connections")

    def reached():
        counts = _open_counts()
        return (sum(counts) if node is None else counts[node]) == want

    with settings.CHANGED:
        ok = settings.CHANGED.wait_for(reached, doc.get("timeout", 10))
        return ok, connections()


def stop(node):
    """Stops node `node`: its listeners closed (a new connection is refused) and its connections
    cut; returns once they are closed (at most 10 s). The ids cut."""
    with settings.LOCK:
        entry = _nodes[node]
        if entry["stopped"]:
            raise ValueError("node %d is stopped already" % node)
        entry["stopped"] = True
        sockets, entry["sockets"] = entry["sockets"], []
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        s.close()
    dropped = drop({"node": node})
    await_open({"node": node, "open": 0})
    return dropped


def start(node):
    """Starts a stopped node again on the same ports (plain and TLS)."""
    with settings.LOCK:
        if not _nodes[node]["stopped"]:
            raise ValueError("node %d is running" % node)
        restart(node)


def restart(node):
    """Listens again on a stopped node's ports. Caller holds settings.LOCK; ValueError when a
    port cannot be had."""
    c = state.CLUSTER
    entry = _nodes[node]
    ports = [c.kv_ports[node]] + ([c.kv_tls_ports[node]] if entry["context"] else [])
    sockets = []
    try:
        for port in ports:
            sockets.append(_bind(port))
    except OSError as e:
        for s in sockets:
            s.close()
        raise ValueError("node %d cannot listen on its port again: %s" % (node, e))
    entry["sockets"], entry["stopped"] = sockets, False
    _start_accepting(node, sockets, entry["context"])


def stopped_nodes():
    """Caller holds settings.LOCK."""
    return [n for n, entry in _nodes.items() if entry["stopped"]]


def started():
    return _started[0]


def _targets(doc):
    """The open connections of doc["conn"] (an id) or of doc["node"]; every one without either."""
    with settings.LOCK:
        return [c for c in _live.values() if doc.get("conn", c.id) == c.id and doc.get("node", c.node) == c.node]


def drop(doc):
    """Cuts the open connections of doc["conn"] (an id) or of doc["node"] (all when neither is
    given), requests in flight or not; their ids."""
    targets = _targets(doc)
    for c in targets:
        c.drop()
    return sorted(c.id for c in targets)


def push(doc):
    """Sends a server-initiated request (magic 0x82, or doc["magic"] 0x80 as change-stream
    packets come) to the open connections of doc["conn"] (an id) or of doc["node"] (all nodes
    when neither is given); the number sent to."""
    targets = _targets(doc)
    data = framing.encode_response(
        int(doc.get("opcode", 0x01)), int(doc.get("opaque", 0)), key=doc.get("key", "").encode(),
        extras=bytes.fromhex(doc.get("extras_hex", "")), value=doc.get("value", "").encode(),
        datatype=int(doc.get("datatype", 0)), magic=int(doc.get("magic", framing.MAGIC_SERVER_REQ)))
    sent = 0
    for c in targets:
        try:
            c.send(data)
            sent += 1
        except OSError:
            pass
    return sent


def notify_brief():
    """Pushes the brief change notification of the configuration now to every open connection
    that negotiated ClustermapChangeNotificationBrief (0x1f); their ids."""
    with settings.LOCK:
        data = clustermap.brief_notification()
        targets = [c for c in _live.values() if F["ClustermapChangeNotificationBrief"] in c.features]
    sent = []
    for c in targets:
        try:
            c.send(data)
            sent.append(c.id)
        except OSError:
            pass
    return sorted(sent)
