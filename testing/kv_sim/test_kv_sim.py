"""Tests of the key-value simulator over its sockets, with packets built here from the protocol
(not from the simulator's own framing module, so that a misreading is not shared).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_sim (from testing/).
"""
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

import snappy

MAIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cluster_sim", "main.py")
HEADER = ">BBHBBHIIQ"

NOOP, HELLO, LIST_MECHS, SASL_AUTH, SELECT, GET_CONFIG, GET_ERRMAP, GET = (
    0x0a, 0x1f, 0x20, 0x21, 0x89, 0xb5, 0xfe, 0x00)
TLS, JSON_F, DUPLEX, DURATIONS, ALT, COLLECTIONS, UNITS = 0x02, 0x0b, 0x0c, 0x0f, 0x10, 0x12, 0x1a


class Client:
    """A raw key-value connection."""

    def __init__(self, port=None, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=10)
        self.opaque = 0

    def close(self):
        self.sock.close()

    def packet(self, opcode, key=b"", value=b"", extras=b"", frames=b"", magic=None, opaque=None, datatype=0,
               cas=0, vbucket=0):
        if opaque is None:
            self.opaque += 1
            opaque = self.opaque
        if frames:
            magic = magic or 0x08
            keyfield = len(frames) << 8 | len(key)
        else:
            magic = magic or 0x80
            keyfield = len(key)
        body = frames + extras + key + value
        return struct.pack(HEADER, magic, opcode, keyfield, len(extras), datatype, vbucket, len(body), opaque,
                           cas) + body

    def send(self, *packets):
        self.sock.sendall(b"".join(packets))

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def read(self):
        h = self._exact(24)
        magic, opcode, keyfield, extlen, datatype, status, body_len, opaque, cas = struct.unpack(HEADER, h)
        body = self._exact(body_len)
        framelen, keylen = (keyfield >> 8, keyfield & 0xFF) if magic == 0x18 else (0, keyfield)
        frames, pos = [], 0
        while pos < framelen:
            ftype, flen = body[pos] >> 4, body[pos] & 0x0F
            frames.append((ftype, body[pos + 1:pos + 1 + flen]))
            pos += 1 + flen
        rest = body[framelen + extlen:]
        return {"magic": magic, "opcode": opcode, "status": status, "opaque": opaque, "datatype": datatype,
                "cas": cas, "frames": frames, "extras": body[framelen:framelen + extlen], "key": rest[:keylen],
                "value": rest[keylen:]}

    def call(self, opcode, key=b"", value=b"", **kw):
        self.send(self.packet(opcode, key, value, **kw))
        return self.read()

    def hello(self, *features):
        r = self.call(HELLO, b'{"a":"test"}', struct.pack(">%dH" % len(features), *features))
        return list(struct.unpack(">%dH" % (len(r["value"]) // 2), r["value"][:len(r["value"]) // 2 * 2]))

    def closed(self):
        """Whether the peer closed the connection (reset included)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class SimTestCase(unittest.TestCase):
    """One simulator process per test class, started with ARGS; reset before each test."""

    NODES = 2
    ARGS = ["--kv"]

    @classmethod
    def setUpClass(cls):
        cls.stderr = tempfile.TemporaryFile()
        cls.proc = subprocess.Popen(["/usr/bin/python3", MAIN, "--nodes", str(cls.NODES)] + cls.ARGS,
                                    stdout=subprocess.PIPE, stderr=cls.stderr)
        cls.mgmt = [int(p) for p in cls.proc.stdout.readline().split()]
        cls.kv = [int(p) for p in cls.proc.stdout.readline().split()]
        assert len(cls.mgmt) == cls.NODES and len(cls.kv) == cls.NODES, "the simulator did not start"

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stdout.close()
        cls.stderr.close()

    def setUp(self):
        self.post("/_sim/reset", {})
        self.post("/_sim/buckets/add", {"name": "b", "numVBuckets": 8})
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, node=0):
        c = Client(self.kv[node])
        self.clients.append(c)
        return c

    def bucket_client(self, *features, node=0):
        """A client of bucket "b" with these features."""
        c = self.client(node)
        c.hello(*features)
        self.assertEqual(c.call(SELECT, b"b")["status"], 0)
        return c

    def http(self, method, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.mgmt[0], path), data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def post(self, path, doc):
        status, out = self.http("POST", path, doc)
        self.assertEqual(status, 200, out)
        return out

    def get(self, path):
        status, out = self.http("GET", path)
        self.assertEqual(status, 200, out)
        return out

    def record(self):
        return self.get("/_sim/kv/record")

    def conn_record(self, client):
        """The record of one client's connection, found by its address."""
        peer = "%s:%d" % client.sock.getsockname()
        (conn,) = [c for c in self.record() if c["peer"] == peer]
        return conn


class KvSimTest(SimTestCase):

    def test_hello_grants_supported_features_per_connection(self):
        self.post("/_sim/kv/set", {"node": 0, "features": [DURATIONS, ALT, COLLECTIONS]})
        a, b = self.client(0), self.client(1)
        self.assertEqual(a.hello(TLS, COLLECTIONS, JSON_F, ALT, COLLECTIONS), [COLLECTIONS, ALT])
        self.assertEqual(b.hello(TLS, JSON_F, DURATIONS), [JSON_F, DURATIONS])
        a.call(NOOP)
        b.call(NOOP)
        self.assertEqual([p["features"] for p in self.conn_record(a)["packets"]], [[], [ALT, COLLECTIONS]])
        self.assertEqual(self.conn_record(b)["features"], [JSON_F, DURATIONS])
        for mode, want in (("empty", b""), ("odd", struct.pack(">HB", ALT, 0))):
            self.post("/_sim/kv/set", {"hello": mode})
            c = self.client(1)
            self.assertEqual(c.call(HELLO, b"x", struct.pack(">H", ALT))["value"], want, mode)
            c.send(c.packet(NOOP, frames=b"\x00"))  # framed: allowed only once AltRequests is in force
            if mode == "empty":
                self.assertTrue(c.closed())
            else:
                self.assertEqual(c.read()["status"], 0)

    def test_sasl_plain_and_bucket_selection(self):
        self.post("/_sim/kv/set", {"mechs": "SCRAM-SHA1  PLAIN", "users": {"alice": "pw"}})
        c = self.client()
        self.assertEqual(c.call(LIST_MECHS)["value"], b"SCRAM-SHA1  PLAIN")
        self.assertEqual(c.call(SELECT, b"b")["status"], 0x24)
        for key, payload, status in ((b"PLAIN", b"\0alice\0wrong", 0x20), (b"SCRAM-SHA1", b"n,,n=alice", 0x20),
                                     (b"PLAIN", b"\0bob\0pw", 0x20), (b"PLAIN", b"\0alice\0pw", 0)):
            self.assertEqual(c.call(SASL_AUTH, key, payload)["status"], status, payload)
        self.assertEqual(c.call(SELECT, b"nope")["status"], 0x01)
        self.assertEqual(c.call(SELECT, b"b")["status"], 0)
        rec = [x for x in self.record() if x["user"] == "alice"]
        self.assertEqual(rec[0]["bucket"], "b")
        self.assertNotIn("value", rec[0]["packets"][2])  # payloads with passwords are not kept

    def test_bucket_config_agrees_with_rest(self):
        self.post("/_sim/cluster", {"rev": 7, "name": "east"})
        self.post("/_sim/kv/set", {"errmap_revision": 9})
        c = self.client(1)
        c.hello(JSON_F)
        errmap = c.call(GET_ERRMAP, value=struct.pack(">H", 2))
        self.assertEqual((json.loads(errmap["value"])["version"], json.loads(errmap["value"])["revision"]), (2, 9))
        self.assertEqual(c.call(SELECT, b"b")["status"], 0)
        r = c.call(GET_CONFIG)
        self.assertEqual((r["status"], r["datatype"]), (0, 1))
        cfg = json.loads(r["value"])
        rest = self.get("/pools/default/buckets/b")
        services = self.get("/pools/default/nodeServices")
        self.assertEqual((cfg["rev"], cfg["name"], cfg["uuid"], cfg["nodeLocator"], cfg["clusterName"]),
                         (7, "b", rest["uuid"], "vbucket", "east"))
        self.assertEqual(cfg["vBucketServerMap"]["vBucketMap"], rest["vBucketServerMap"]["vBucketMap"])
        self.assertEqual(cfg["vBucketServerMap"]["serverList"], ["127.0.0.1:%d" % self.kv[0], "$HOST:%d" % self.kv[1]])
        self.assertEqual([n["hostname"] for n in cfg["nodes"]], ["127.0.0.1:%d" % self.mgmt[0], "$HOST:%d" % self.mgmt[1]])
        self.assertEqual([n["services"] for n in cfg["nodesExt"]], [n["services"] for n in services["nodesExt"]])
        self.assertEqual([n["services"]["kv"] for n in services["nodesExt"]], self.kv)
        self.assertFalse([n for n in services["nodesExt"] if "kvSSL" in n["services"]])  # no --kv-tls
        self.post("/_sim/cluster", {"rev": "bump"})
        self.assertEqual(json.loads(c.call(GET_CONFIG)["value"])["rev"], 8)

    def test_cluster_level_config_and_refusal(self):
        cfg = json.loads(self.client(0).call(GET_CONFIG)["value"])
        for key in ("name", "uuid", "nodeLocator", "vBucketServerMap"):
            self.assertNotIn(key, cfg)
        self.assertEqual([n["services"]["kv"] for n in cfg["nodesExt"]], self.kv)
        self.assertEqual([n["hostname"] for n in cfg["nodesExt"]], ["$HOST", "127.0.0.1"])
        self.assertEqual(cfg["clusterUUID"], self.get("/pools")["uuid"])
        self.post("/_sim/kv/set", {"node": 1, "no_config": True})
        c = self.client(1)
        c.call(SELECT, b"b")
        self.assertEqual(c.call(GET_CONFIG)["status"], 0x01)
        self.assertEqual(self.client(0).call(GET_CONFIG)["status"], 0)

    def test_frames_and_collection_prefix(self):
        c = self.client()
        plain = c.call(NOOP)
        self.assertEqual((plain["magic"], plain["frames"]), (0x81, []))
        self.post("/_sim/kv/set", {"units": {"read": 3, "write": 0}})
        c.hello(ALT, DURATIONS, COLLECTIONS, UNITS)
        r = c.call(NOOP, frames=b"\x00")  # a barrier frame
        self.assertEqual((r["magic"], r["status"], [t for t, _ in r["frames"]]), (0x18, 0, [0, 1]))
        self.assertEqual((len(r["frames"][0][1]), r["frames"][1][1]), (2, b"\x00\x03"))
        self.assertEqual(c.call(GET, b"\xac\x02doc")["status"], 0x08)  # collection 300; no bucket selected
        packets = self.conn_record(c)["packets"]
        self.assertEqual(packets[2]["frames"], [{"type": 0, "hex": ""}])
        self.assertEqual((packets[3]["collection"], packets[3]["key"]), (300, "doc"))
        late = self.client()
        late.send(late.packet(NOOP, frames=b"\x00"))  # framed before AltRequests
        self.assertTrue(late.closed())

    def test_scripted_faults(self):
        c = self.client()
        c.hello(JSON_F)
        c.call(SELECT, b"b")
        self.post("/_sim/kv/fault", {"opcode": GET, "key": "k1", "status": 0x07, "config": True})
        self.post("/_sim/kv/fault", {"opcode": GET, "status": 0x86, "count": 2})
        self.post("/_sim/kv/fault", {"opcode": NOOP, "status": 0x30, "value": "slow down", "opaque": 99,
                                     "compress": True, "frames": [{"type": 3, "hex": "abcd"}]})
        nmvb = c.call(GET, b"k1")
        self.assertEqual((nmvb["status"], nmvb["datatype"], json.loads(nmvb["value"])["name"]), (0x07, 1, "b"))
        self.assertEqual([c.call(GET, b"k2")["status"] for _ in range(3)], [0x86, 0x86, 0x01])
        r = c.call(NOOP)
        self.assertEqual((r["status"], r["opaque"], r["datatype"] & 2, r["frames"]), (0x30, 99, 2, [(3, b"\xab\xcd")]))
        self.assertEqual(snappy.decompress(r["value"]), b"slow down")

        self.post("/_sim/kv/fault", {"opcode": NOOP, "no_reply": True})
        self.post("/_sim/kv/fault", {"opcode": GET, "delay": 0.2})
        c.send(c.packet(NOOP), c.packet(GET, b"k"), c.packet(NOOP))
        started = time.monotonic()
        self.assertEqual([c.read()["opaque"] for _ in range(2)], [c.opaque - 1, c.opaque])
        self.assertGreaterEqual(time.monotonic() - started, 0.15)

        self.post("/_sim/kv/fault", {"opcode": NOOP, "malformed": "magic"})
        self.assertEqual(self.client().call(NOOP)["magic"], 0x42)
        for drop in ("before_read", "after_read"):
            self.post("/_sim/kv/fault", {"opcode": NOOP, "drop": drop})
            d = self.client()
            d.send(d.packet(NOOP, value=b"x" * 100))
            self.assertTrue(d.closed(), drop)
        status, _ = self.http("POST", "/_sim/kv/fault", {"opcode": NOOP, "drop": "before_read", "key": "k"})
        self.assertEqual(status, 400)
        # Frames the wire cannot carry are refused up front, not when the request comes.
        for frames in ([{"hex": "00"}], [{"type": 271}], [{"type": 3, "hex": "zz"}], [{"type": 3, "hex": "00" * 271}],
                       [{"type": 3, "hex": "00" * 200}, {"type": 4, "hex": "00" * 50}]):
            status, out = self.http("POST", "/_sim/kv/fault", {"opcode": NOOP, "frames": frames})
            self.assertEqual(status, 400, frames)
        self.assertEqual(self.get("/_sim/kv/faults"), [])
        self.post("/_sim/kv/fault", {"opcode": NOOP, "frames": [{"type": 270, "hex": "00" * 240}]})
        r = self.client().call(NOOP)
        self.assertEqual((r["magic"], r["status"], len(r["value"])), (0x18, 0, 0))

    def test_server_push_and_pipelined_record(self):
        c = self.client(1)
        c.send(c.packet(HELLO, b"x", struct.pack(">2H", DUPLEX, JSON_F)), c.packet(GET_ERRMAP, value=b"\0\2"),
               c.packet(SELECT, b"b"), c.packet(GET_CONFIG))
        answers = [c.read() for _ in range(4)]
        self.assertEqual([(a["opcode"], a["opaque"], a["status"]) for a in answers],
                         [(HELLO, 1, 0), (GET_ERRMAP, 2, 0), (SELECT, 3, 0), (GET_CONFIG, 4, 0)])
        self.assertEqual(self.post("/_sim/kv/push", {"node": 1, "opcode": 1, "value": "{}"})["sent"], 1)
        pushed = c.read()
        self.assertEqual((pushed["magic"], pushed["opcode"], pushed["value"]), (0x82, 1, b"{}"))
        c.send(c.packet(1, magic=0x81, opaque=pushed["opaque"]))
        # Change-stream packets come from the server with the request magic (a DCP noop here).
        self.post("/_sim/kv/push", {"node": 1, "magic": 0x80, "opcode": 0x5c, "opaque": 5})
        noop = c.read()
        self.assertEqual((noop["magic"], noop["opcode"], noop["opaque"]), (0x80, 0x5c, 5))
        c.send(c.packet(0x5c, magic=0x81, opaque=5))
        self.post("/_sim/kv/await", {"node": 1, "opcode": 0x5c, "packets": 1, "timeout": 10})
        conn = self.conn_record(c)
        self.assertEqual([(p["magic"], p["opcode"], p["features"]) for p in conn["packets"]],
                         [(0x80, HELLO, []), (0x80, GET_ERRMAP, [JSON_F, DUPLEX]), (0x80, SELECT, [JSON_F, DUPLEX]),
                          (0x80, GET_CONFIG, [JSON_F, DUPLEX]), (0x81, 1, [JSON_F, DUPLEX]),
                          (0x81, 0x5c, [JSON_F, DUPLEX])])

    def test_hostile_input_closes_only_that_connection(self):
        many = [self.client() for _ in range(40)]
        for c in many:
            c.send(c.packet(NOOP))
        self.assertEqual({c.read()["status"] for c in many}, {0})
        for name, raw in (("magic", b"\x42" + b"\0" * 23),
                          ("huge body", struct.pack(HEADER, 0x80, NOOP, 0, 0, 0, 0, 1 << 30, 1, 0)),
                          ("lengths", struct.pack(HEADER, 0x80, GET, 10, 0, 0, 0, 4, 1, 0) + b"abcd")):
            bad = self.client()
            bad.send(raw)
            self.assertTrue(bad.closed(), name)
        self.assertEqual(many[0].call(NOOP)["status"], 0)
        self.stderr.seek(0)
        self.assertIn(b"unknown magic 0x42", self.stderr.read())


if __name__ == "__main__":
    unittest.main()
