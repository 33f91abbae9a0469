"""Tests of the telemetry collector over its sockets, with a websocket client written here from
RFC 6455 (not from the collector's own framing, so that a misreading is not shared).

Run: /usr/bin/python3 -m unittest cluster_sim.test_telemetry (from testing/).
"""
import base64
import hashlib
import json
import os
import socket
import struct
import threading
import unittest

from kv_sim.test_kv_sim import SimTestCase

PATH = "/telemetry/app"
ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BINARY, CLOSE, PING, PONG = 0x2, 0x8, 0x9, 0xA
METRICS = 'sdk_kv_r_total{agent="a",node="n",node_uuid="u",bucket="b"} 1'.encode()


class Ws:
    """A websocket client: the handshake, masked frames out, frames in as they come."""

    def __init__(self, port, path=PATH, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        fields = {"Host": "127.0.0.1:%d" % port, "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
        fields.update(headers or {})
        head = "GET %s HTTP/1.1\r\n" % path + "".join(
            "%s: %s\r\n" % kv for kv in fields.items() if kv[1] is not None) + "\r\n"
        self.sock.sendall(head.encode())
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        text, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = text.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if self.status == 101:
            want = base64.b64encode(hashlib.sha1(key.encode() + ACCEPT_GUID).digest()).decode()
            assert self.headers.get("sec-websocket-accept") == want, self.headers

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
        n = len(payload)
        form = length or (7 if n < 126 else 16 if n < 65536 else 64)
        b1 = 0x80 if mask else 0
        head = bytes([(0x80 if fin else 0) | rsv | opcode])
        if form == 7:
            head += bytes([b1 | n])
        elif form == 16:
            head += bytes([b1 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([b1 | 127]) + struct.pack(">Q", n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def read(self):
        """(fin, opcode, payload) of the next frame; the server never masks."""
        b0, b1 = self._take(2)
        assert not b1 & 0x80, "masked frame from the server"
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._take(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._take(8))
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n)

    def ended(self):
        """Whether the server closed the TCP connection (a reset included)."""
        try:
            self._fill()
        except (EOFError, ConnectionResetError):
            return True
        return False

    def close(self):
        self.sock.close()


def answer(ws, seen, fragment=False):
    """Answers one command as the client does: status 0 and the metrics for GET_TELEMETRY (0),
    status 1 and nothing for any other (or no) command."""
    fin, opcode, payload = ws.read()
    seen.append((fin, opcode, payload))
    reply = b"\x00" + METRICS if payload[:1] == b"\x00" else b"\x01"
    if fragment:
        ws.send(BINARY, reply[:5], fin=False)
        ws.send(0, reply[5:])
    else:
        ws.send(BINARY, reply)


class TelemetryTest(SimTestCase):
    """One simulator with two nodes and the key-value side (for its configurations)."""

    def ws(self, node=0, **kw):
        c = Ws(self.mgmt[node], **kw)
        self.clients.append(c)
        return c

    def refused(self, path, doc, status):
        got, out = self.http("POST", path, doc)
        self.assertEqual(got, status, out)

    def kv_config(self, node):
        """The cluster-level configuration a key-value node serves (GET_CLUSTER_CONFIG)."""
        with socket.create_connection(("127.0.0.1", self.kv[node]), timeout=10) as s:
            s.sendall(struct.pack(">BBHBBHIIQ", 0x80, 0xb5, 0, 0, 0, 0, 0, 1, 0))
            data = b""
            while len(data) < 24 or len(data) < 24 + struct.unpack(">I", data[8:12])[0]:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                data += chunk
        return json.loads(data[24:])

    def test_nodes_advertise_the_path_the_endpoint_serves(self):
        for doc in (self.get("/pools/default/nodeServices"), self.kv_config(1)):
            self.assertEqual([n.get("appTelemetryPath") for n in doc["nodesExt"]], [PATH, PATH])
        self.post("/_sim/telemetry/set", {"path": "/other", "advertise": [1]})
        self.assertEqual([n.get("appTelemetryPath") for n in self.kv_config(0)["nodesExt"]], [None, "/other"])
        self.assertEqual(self.ws(0, path="/other").status, 404)
        self.assertEqual(self.ws(1, path=PATH).status, 404)
        self.assertEqual(self.ws(1, path="/other").status, 101)
        self.refused("/_sim/telemetry/set", {"advertise": "all"}, 400)

    def test_commands_and_their_replies(self):
        a, b = self.ws(0), self.ws(1)
        self.assertEqual((a.status, b.status), (101, 101))
        self.post("/_sim/telemetry/await", {"open": 2})
        for target, message, fragment, want in (
                ({"node": 1}, {}, False, (0, METRICS.decode())),
                ({"node": 1}, {"command": 0}, True, (0, METRICS.decode())),
                ({"node": 1}, {"command": 7, "data_hex": "ff"}, False, (1, "")),
                ({}, {"hex": ""}, False, (1, ""))):  # no node: the newest connection
            seen = []
            t = threading.Thread(target=answer, args=(b, seen, fragment))
            t.start()
            out = self.post("/_sim/telemetry/send", dict(target, wait=True, **message))
            t.join()
            sent = bytes([message.get("command", 0)]) + bytes.fromhex(message.get("data_hex", ""))
            self.assertEqual(seen, [(True, BINARY, bytes.fromhex(message["hex"]) if "hex" in message else sent)])
            reply = out["reply"]
            self.assertEqual((reply["kind"], reply["status"], reply["data"]), ("binary", *want), message)
        replies = self.get("/_sim/telemetry/replies")
        self.assertEqual([(r["node"], r["command"], r["len"]) for r in replies],
                         [(1, 0, len(METRICS)), (1, 0, len(METRICS)), (1, 7, 0), (1, None, 0)])
        counts = self.get("/_sim/telemetry/connections")["nodes"]
        self.assertEqual(counts, [{"node": 0, "open": 1, "total": 1}, {"node": 1, "open": 1, "total": 1}])
        b.close()
        self.post("/_sim/telemetry/await", {"closed": 1, "node": 1})
        self.refused("/_sim/telemetry/send", {"node": 1}, 409)

    def test_pings_answered_until_stopped(self):
        a, b = self.ws(0), self.ws(1)
        for payload in (b"", b"abc"):
            a.send(PING, payload)
            self.assertEqual(a.read(), (True, PONG, payload))
        self.post("/_sim/telemetry/pings", {"node": 0, "answer": False})
        a.send(PING)
        b.send(PING)
        self.assertEqual(b.read(), (True, PONG, b""))  # node 1 still answers
        self.post("/_sim/telemetry/await", {"pings": 3, "node": 0})
        self.post("/_sim/telemetry/send", {"node": 0, "command": 5})
        self.assertEqual(a.read(), (True, BINARY, b"\x05"))  # the command, no pong before it
        self.post("/_sim/telemetry/pings", {"answer": True})
        a.send(PING, b"x")
        self.assertEqual(a.read(), (True, PONG, b"x"))
        conns = self.get("/_sim/telemetry/connections")["connections"]
        self.assertEqual([(c["pings"], c["ping_bytes"]) for c in conns], [(4, 4), (1, 0)])

    def test_drops_and_closes(self):
        a1, a2, b = self.ws(0), self.ws(0), self.ws(1)
        self.post("/_sim/telemetry/await", {"open": 3})
        out = self.post("/_sim/telemetry/drop", {"node": 0})
        self.assertEqual(len(out["dropped"]), 2)
        self.assertTrue(a1.ended() and a2.ended())  # cut: no close frame
        self.post("/_sim/telemetry/await", {"closed": 2})
        self.assertEqual(self.get("/_sim/telemetry/connections")["nodes"],
                         [{"node": 0, "open": 0, "total": 2}, {"node": 1, "open": 1, "total": 1}])
        self.post("/_sim/telemetry/drop", {"node": 1, "how": "close", "code": 1001})
        self.assertEqual(b.read(), (True, CLOSE, struct.pack(">H", 1001)))
        b.send(CLOSE, struct.pack(">H", 1001))
        self.assertTrue(b.ended())
        # A close from the client is echoed, then the server ends the connection.
        c = self.ws(1)
        c.send(CLOSE, struct.pack(">H", 1000) + b"bye")
        self.assertEqual(c.read(), (True, CLOSE, struct.pack(">H", 1000)))
        self.assertTrue(c.ended())
        self.post("/_sim/telemetry/await", {"closed": 2, "node": 1})
        conns = self.get("/_sim/telemetry/connections")["connections"]
        self.assertEqual([x["close_code"] for x in conns], [None, None, 1001, 1000])

    def test_credentials_and_handshake_refusals(self):
        self.post("/_sim/cluster", {"auth": ["alice", "pw"]})
        good = "Basic " + base64.b64encode(b"alice:pw").decode()
        wrong = "Basic " + base64.b64encode(b"alice:nope").decode()
        for header, status in ((None, 401), (wrong, 401), (good, 101)):
            self.assertEqual(self.ws(headers={"Authorization": header}).status, status, header)
        auth = {"Authorization": good}
        for change, status in (({"Sec-WebSocket-Key": None}, 400),
                               ({"Sec-WebSocket-Key": base64.b64encode(b"short").decode()}, 400),
                               ({"Sec-WebSocket-Version": "8"}, 426),
                               ({"Upgrade": None}, 426),
                               ({"Connection": "keep-alive"}, 426)):
            c = self.ws(headers=dict(auth, **change))
            self.assertEqual(c.status, status, change)
            if status == 426:
                self.assertEqual(c.headers.get("sec-websocket-version"), "13")
        record = self.get("/_sim/telemetry/connections")
        self.assertEqual([(u["authorization"], u["status"]) for u in record["upgrades"][:3]],
                         [(None, 401), (wrong, 401), (good, 101)])
        self.assertEqual([c["authorization"] for c in record["connections"]], [good])
        # No credentials set: a request without the header is taken, and recorded as such.
        self.post("/_sim/cluster", {"auth": None})
        self.assertEqual(self.ws(1).status, 101)
        self.assertEqual(self.get("/_sim/telemetry/connections")["upgrades"][-1]["authorization"], None)

    def test_protocol_errors_close_the_connection(self):
        for what, frame, code in (
                ("unmasked", dict(opcode=BINARY, payload=b"\x00", mask=False), 1002),
                ("reserved bit", dict(opcode=BINARY, payload=b"\x00", rsv=0x40), 1002),
                ("unknown opcode", dict(opcode=0x3, payload=b""), 1002),
                ("long ping", dict(opcode=PING, payload=b"p" * 126), 1002),
                ("fragmented ping", dict(opcode=PING, payload=b"", fin=False), 1002),
                ("stray continuation", dict(opcode=0, payload=b"x"), 1002),
                ("long length form", dict(opcode=BINARY, payload=b"x", length=16), 1002),
                ("text not UTF-8", dict(opcode=0x1, payload=b"\xff"), 1007)):
            c = self.ws()
            c.send(**frame)
            fin, opcode, payload = c.read()
            self.assertEqual((opcode, struct.unpack(">H", payload[:2])[0]), (CLOSE, code), what)
            self.assertTrue(c.ended(), what)
        self.post("/_sim/telemetry/await", {"closed": 8})
        conns = self.get("/_sim/telemetry/connections")["connections"]
        self.assertTrue(all(x["error"] for x in conns), conns)


if __name__ == "__main__":
    unittest.main()
