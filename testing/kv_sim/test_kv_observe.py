"""Tests of the simulator's OBSERVE and OBSERVE_SEQNO (observe.py).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_observe (from testing/).
"""
import struct

from kv_sim import test_kv_sim as kv

SET, DELETE, OBSERVE_SEQNO, OBSERVE = 0x01, 0x04, 0x91, 0x92
SEQNO = 0x04


class KvObserveTest(kv.SimTestCase):
    NODES = 1

    def test_key_states(self):
        c = self.bucket_client(SEQNO)
        made = c.call(SET, b"k", b"v", extras=struct.pack(">II", 0, 0), vbucket=3)
        c.call(SET, b"gone", b"v", extras=struct.pack(">II", 0, 0), vbucket=3)
        gone = c.call(DELETE, b"gone", vbucket=3)
        value = b"".join(struct.pack(">HH", 3, len(k)) + k for k in (b"k", b"gone", b"none"))
        r = c.call(OBSERVE, value=value)
        self.assertEqual(r["status"], 0)
        want = (struct.pack(">HH", 3, 1) + b"k" + struct.pack(">BQ", 1, made["cas"]) +
                struct.pack(">HH", 3, 4) + b"gone" + struct.pack(">BQ", 0x81, gone["cas"]) +
                struct.pack(">HH", 3, 4) + b"none" + struct.pack(">BQ", 0x80, 0))
        self.assertEqual(r["value"], want)
        self.post("/_sim/kv/set", {"observe_persisted": False})
        self.assertEqual(c.call(OBSERVE, value=value[:5])["value"][-9], 0)
        self.assertEqual(c.call(OBSERVE, value=b"\x00\x03\x00\x09k")["status"], 0x04)

    def test_seqno_formats(self):
        c = self.bucket_client(SEQNO)
        for _ in range(2):
            token = c.call(SET, b"k", b"v", extras=struct.pack(">II", 0, 0), vbucket=5)["extras"]
        uuid, seqno = struct.unpack(">QQ", token)
        self.post("/_sim/kv/set", {"persist_lag": 1})
        same = c.call(OBSERVE_SEQNO, value=struct.pack(">Q", uuid), vbucket=5)["value"]
        self.assertEqual(same, struct.pack(">BHQQQ", 0, 5, uuid, seqno - 1, seqno))
        other = c.call(OBSERVE_SEQNO, value=struct.pack(">Q", 77), vbucket=5)["value"]
        self.assertEqual(len(other), 43)
        self.assertEqual(struct.unpack_from(">BHQQQQQ", other), (1, 5, uuid, seqno - 1, seqno, 77, seqno))
        self.assertEqual(c.call(OBSERVE_SEQNO, value=b"\x00", vbucket=5)["status"], 0x04)

    def test_current_lag_per_node(self):
        c = self.bucket_client(SEQNO)
        token = c.call(SET, b"k", b"v", extras=struct.pack(">II", 0, 0), vbucket=5)["extras"]
        uuid, seqno = struct.unpack(">QQ", token)
        self.post("/_sim/kv/set", {"node": 0, "current_lag": seqno + 3, "persist_lag": 1})
        lagging = c.call(OBSERVE_SEQNO, value=struct.pack(">Q", uuid), vbucket=5)["value"]
        self.assertEqual(lagging, struct.pack(">BHQQQ", 0, 5, uuid, 0, 0))
        self.post("/_sim/kv/set", {"node": 0, "current_lag": 0})
        caught_up = c.call(OBSERVE_SEQNO, value=struct.pack(">Q", uuid), vbucket=5)["value"]
        self.assertEqual(caught_up, struct.pack(">BHQQQ", 0, 5, uuid, seqno - 1, seqno))
        self.assertEqual(self.http("POST", "/_sim/kv/set", {"current_lag": -1})[0], 400)
