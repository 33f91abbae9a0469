"""Tests of the simulator's range scans (rangescan.py).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_rangescan (from testing/).
"""
import base64
import json
import struct

import snappy

from kv_sim import test_kv_sim as kv

SET, CREATE, CONTINUE, CANCEL = 0x01, 0xda, 0xdb, 0xdc
SNAPPY_F = 0x0a


def b64(s):
    return base64.b64encode(s).decode()


def continue_extras(uuid, items=0, ms=0, nbytes=0):
    return uuid + struct.pack(">III", items, ms, nbytes)


def read_keys(value):
    out, pos = [], 0
    while pos < len(value):
        n = value[pos]
        out.append(value[pos + 1:pos + 1 + n])
        pos += 1 + n
    return out


class KvRangeScanTest(kv.SimTestCase):
    NODES = 1

    def setUp(self):
        super().setUp()
        self.c = self.bucket_client(kv.JSON_F, SNAPPY_F)
        for key in (b"a", b"b", b"c", b"d", b"e"):
            self.c.call(SET, key, b'{"k":"%s"}' % key, extras=struct.pack(">II", 0, 0), datatype=1, vbucket=2)
        self.c.call(SET, b"other", b"v", extras=struct.pack(">II", 0, 0), vbucket=3)

    def create(self, body):
        return self.c.call(CREATE, value=json.dumps(body).encode(), datatype=1, vbucket=2)

    def drain(self, uuid, **limits):
        self.c.send(self.c.packet(CONTINUE, extras=continue_extras(uuid, **limits), vbucket=2))
        out = []
        while True:
            r = self.c.read()
            out.append(r)
            if r["status"] != 0:
                return out

    def test_keys_in_batches_then_complete(self):
        r = self.create({"key_only": True, "range": {"start": b64(b"b"), "excl_end": b64(b"e")}})
        self.assertEqual(r["status"], 0)
        uuid = r["value"]
        self.assertEqual(len(uuid), 16)
        got = self.drain(uuid)
        self.assertEqual([x["status"] for x in got], [0, 0xa7])
        self.assertEqual([x["extras"] for x in got], [b"\0\0\0\0"] * 2)
        self.assertEqual(read_keys(b"".join(x["value"] for x in got)), [b"b", b"c", b"d"])
        self.assertEqual(self.drain(uuid)[0]["status"], 0x01)  # over and forgotten

    def test_documents_limits_compression_and_cancel(self):
        self.post("/_sim/kv/set", {"range_scan_compress": True, "range_scan_batch": 5})
        uuid = self.create({"sampling": {"samples": 3, "seed": 7}})["value"]
        first = self.drain(uuid, items=2)
        self.assertEqual([x["status"] for x in first], [0xa6])
        self.assertEqual(first[0]["extras"], b"\0\0\0\1")
        value = first[0]["value"]
        flags, expiry, seqno, cas, datatype = struct.unpack_from(">IIQQB", value)
        self.assertEqual(datatype, 0x03)
        klen = value[25]
        vlen = value[26 + klen]
        doc = snappy.uncompress(value[27 + klen:27 + klen + vlen])
        self.assertEqual(json.loads(doc)["k"].encode(), value[26:26 + klen])
        self.assertEqual(self.c.call(CANCEL, extras=uuid, vbucket=2)["status"], 0)
        self.assertEqual(self.drain(uuid)[0]["status"], 0xa5)

    def test_refusals(self):
        self.assertEqual(self.create({"range": {"start": b64(b"x"), "end": b64(b"z")}})["status"], 0x01)
        self.assertEqual(self.create({"range": {}, "sampling": {"samples": 1}})["status"], 0x04)
        snap = {"vb_uuid": "1", "seqno": 1}
        self.assertEqual(self.create({"sampling": {"samples": 1}, "snapshot_requirements": snap})["status"], 0xa8)
        self.assertEqual(self.c.call(CONTINUE, extras=b"short", vbucket=2)["status"], 0x04)
        self.assertEqual(self.c.call(CANCEL, extras=b"\0" * 16, vbucket=2)["status"], 0x01)
