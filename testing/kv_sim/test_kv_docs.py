"""Tests of the simulator's documents (per collection of the bucket's manifest) and of DCP_OPEN and
DCP_CONTROL, with the raw client of test_kv_sim and extras packed here from the wire layout.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_docs (from testing/).
"""
import struct
import time

import snappy

from kv_sim import test_kv_sim as kv

SET, ADD, REPLACE, DELETE, GET_META, SET_WITH_META, DEL_WITH_META = 0x01, 0x02, 0x03, 0x04, 0xa0, 0xa2, 0xa8
DCP_OPEN, DCP_CONTROL = 0x50, 0x5e
SEQNO, XATTR, SNAPPY_F = 0x04, 0x06, 0x0a
NOT_FOUND, EXISTS, INVALID, NO_BUCKET, UNKNOWN_COLLECTION = 0x01, 0x02, 0x04, 0x08, 0x88


def store_extras(flags=0, expiry=0):
    return struct.pack(">II", flags, expiry)


def meta_extras(flags, expiry, revno, cas, options=0, meta=b""):
    return struct.pack(">IIQQIH", flags, expiry, revno, cas, options, len(meta)) + meta


def leb128(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


class KvDocsTest(kv.SimTestCase):
    NODES = 1

    def meta(self, c, key, extras=b"\x02"):
        r = c.call(GET_META, key, extras=extras)
        if r["status"]:
            return r["status"]
        deleted, flags, expiry, revno = struct.unpack_from(">IIIQ", r["extras"])
        return {"deleted": deleted, "flags": flags, "expiry": expiry, "revno": revno, "cas": r["cas"],
                "datatype": r["extras"][20:]}

    def test_writes_follow_cas_and_existence(self):
        c = self.bucket_client(kv.JSON_F, SEQNO)
        first = c.call(SET, b"k", b'{"a":1}', extras=store_extras(flags=5), datatype=1, vbucket=3)
        self.assertEqual(first["status"], 0)
        vbuuid, seqno = struct.unpack(">QQ", first["extras"])
        self.assertEqual(seqno, 1)
        got = c.call(kv.GET, b"k", vbucket=3)
        self.assertEqual((got["status"], got["value"], got["extras"], got["datatype"], got["cas"]),
                         (0, b'{"a":1}', struct.pack(">I", 5), 1, first["cas"]))

        cases = [  # (opcode, key, cas, status)
            (ADD, b"k", 0, EXISTS),
            (REPLACE, b"k", first["cas"] + 1, EXISTS),
            (REPLACE, b"missing", 0, NOT_FOUND),
            (SET, b"missing", 99, NOT_FOUND),
            (ADD, b"new", 5, INVALID),
        ]
        for opcode, key, cas, status in cases:
            r = c.call(opcode, key, b"v", extras=store_extras(), cas=cas, vbucket=3)
            self.assertEqual(r["status"], status, (opcode, key, cas))
        replaced = c.call(REPLACE, b"k", b"v2", extras=store_extras(), cas=first["cas"], vbucket=3)
        self.assertEqual(replaced["status"], 0)
        self.assertGreater(replaced["cas"], first["cas"])
        self.assertEqual(struct.unpack(">QQ", replaced["extras"]), (vbuuid, 2))

        self.assertEqual(c.call(DELETE, b"k", cas=first["cas"], vbucket=3)["status"], EXISTS)  # stale
        deleted = c.call(DELETE, b"k", vbucket=3)
        self.assertEqual((deleted["status"], len(deleted["extras"])), (0, 16))
        self.assertEqual(c.call(kv.GET, b"k")["status"], NOT_FOUND)
        self.assertEqual(c.call(DELETE, b"k")["status"], NOT_FOUND)
        self.assertEqual(self.meta(c, b"k")["deleted"], 1)
        self.assertEqual(c.call(ADD, b"k", b"again", extras=store_extras())["status"], 0)
        # Without SeqNo negotiated a mutation's answer has no token.
        plain = self.bucket_client()
        self.assertEqual(plain.call(SET, b"p", b"v", extras=store_extras())["extras"], b"")
        for opcode, extras in ((SET, b"\0" * 4), (kv.GET, b"\0" * 4), (DELETE, b"\0")):
            self.assertEqual(plain.call(opcode, b"p", extras=extras)["status"], INVALID, opcode)

    def test_meta_expiry_and_with_meta_writes(self):
        c = self.bucket_client(kv.JSON_F, XATTR)
        c.call(SET, b"k", b"{}", extras=store_extras(flags=7, expiry=10), datatype=1)
        meta = self.meta(c, b"k")
        self.assertEqual((meta["deleted"], meta["flags"], meta["revno"], meta["datatype"]), (0, 7, 1, b"\x01"))
        self.assertAlmostEqual(meta["expiry"], time.time() + 10, delta=3)  # a relative expiry is kept absolute
        self.assertEqual(len(c.call(GET_META, b"k")["extras"]), 20)  # without version 2: no datatype byte
        self.assertEqual(c.call(GET_META, b"none")["status"], NOT_FOUND)
        c.call(SET, b"old", b"x", extras=store_extras(expiry=30 * 24 * 3600 + 1))  # a Unix time long past
        self.assertEqual(c.call(kv.GET, b"old")["status"], NOT_FOUND)
        self.assertEqual(self.meta(c, b"old")["deleted"], 1)

        r = c.call(SET_WITH_META, b"m", b"body", extras=meta_extras(1, 0, 2, 3), datatype=4)
        self.assertEqual((r["status"], r["cas"]), (0, 3))
        self.assertEqual(self.meta(c, b"m"), {"deleted": 0, "flags": 1, "expiry": 0, "revno": 2, "cas": 3,
                                              "datatype": b"\x04"})
        self.assertEqual(c.call(DEL_WITH_META, b"m", extras=meta_extras(1, 0, 9, 10), cas=4)["status"], EXISTS)
        r = c.call(DEL_WITH_META, b"m", b"xattrs", extras=meta_extras(0, 0, 9, 10, options=2, meta=b"\1\2\3\4\5"))
        self.assertEqual((r["status"], r["cas"]), (0, 10))
        self.assertEqual(c.call(kv.GET, b"m")["status"], NOT_FOUND)
        self.assertEqual((self.meta(c, b"m")["deleted"], self.meta(c, b"m")["revno"]), (1, 9))
        (doc,) = [d for d in self.get("/_sim/kv/documents") if d["key"] == "m"]
        self.assertEqual((doc["value"], doc["options"], doc["meta_hex"], doc["deleted"]),
                         ("xattrs", 2, "0102030405", True))
        for extras in (b"\0" * 29, meta_extras(0, 0, 1, 1, meta=b"ab")[:-1]):
            self.assertEqual(c.call(SET_WITH_META, b"m", b"v", extras=extras)["status"], INVALID)

    def test_with_meta_conflict_resolution_and_accepted_writes(self):
        c = self.bucket_client(kv.JSON_F, XATTR)
        self.assertEqual(c.call(SET_WITH_META, b"k", b"a", extras=meta_extras(0, 0, 5, 100))["status"], 0)
        # seqno: the revision decides first, then the CAS; a tie loses.
        for revno, cas, status in ((4, 900, EXISTS), (5, 100, EXISTS), (5, 101, 0), (6, 50, 0)):
            self.assertEqual(c.call(SET_WITH_META, b"k", b"b", extras=meta_extras(0, 0, revno, cas))["status"], status,
                             (revno, cas))
        # A deletion keeps its metadata and still resolves conflicts.
        self.assertEqual(c.call(DEL_WITH_META, b"k", extras=meta_extras(0, 0, 7, 60))["status"], 0)
        self.assertEqual(c.call(SET_WITH_META, b"k", b"c", extras=meta_extras(0, 0, 7, 60))["status"], EXISTS)
        # Skipping the resolution always wins; regenerating the CAS stores a fresh one.
        self.assertEqual(c.call(SET_WITH_META, b"k", b"d", extras=meta_extras(0, 0, 1, 1, options=8))["status"], 0)
        r = c.call(SET_WITH_META, b"k", b"e", extras=meta_extras(0, 0, 1, 1, options=12))
        self.assertEqual(r["status"], 0)
        self.assertGreater(r["cas"], 1 << 40)
        # lww: the CAS decides first.
        self.assertEqual(self.post("/_sim/kv/conflict", {"bucket": "b", "type": "lww"}), {})
        self.assertEqual(c.call(SET_WITH_META, b"k", b"f", extras=meta_extras(0, 0, 99, 5, options=2))["status"],
                         EXISTS)
        self.assertEqual(c.call(SET_WITH_META, b"k", b"g", extras=meta_extras(0, 0, 1, r["cas"] + 1,
                                                                               options=2))["status"], 0)
        writes = [(w["key"], w["opcode"], w["options"], w["revno"], w["deleted"]) for w in self.get("/_sim/kv/writes")]
        self.assertEqual(writes, [("k", SET_WITH_META, 0, 5, False), ("k", SET_WITH_META, 0, 5, False),
                                  ("k", SET_WITH_META, 0, 6, False), ("k", DEL_WITH_META, 0, 7, True),
                                  ("k", SET_WITH_META, 8, 1, False), ("k", SET_WITH_META, 12, 1, False),
                                  ("k", SET_WITH_META, 2, 1, False)])
        status, _ = self.http("POST", "/_sim/kv/conflict", {"bucket": "b", "type": "newest"})
        self.assertEqual(status, 400)

    def test_documents_live_in_the_manifests_collections(self):
        self.assertEqual(self.client().call(kv.GET, b"k")["status"], NO_BUCKET)
        status, _ = self.http("PUT", "/pools/default/buckets/b/scopes", {"scopes": [
            {"name": "_default", "collections": [{"name": "_default"}]}, {"name": "s", "collections": [{"name": "c"}]}]})
        self.assertEqual(status, 200)
        scopes = {s["name"]: s for s in self.get("/pools/default/buckets/b/scopes")["scopes"]}
        cid = int(scopes["s"]["collections"][0]["uid"], 16)
        c = self.bucket_client(kv.COLLECTIONS)
        self.assertEqual(c.call(SET, leb128(cid) + b"k", b"in c", extras=store_extras())["status"], 0)
        self.assertEqual(c.call(SET, b"\x00k", b"in default", extras=store_extras())["status"], 0)
        self.assertEqual(c.call(kv.GET, leb128(cid) + b"k")["value"], b"in c")
        self.assertEqual(c.call(kv.GET, leb128(cid + 100) + b"k")["status"], UNKNOWN_COLLECTION)
        self.assertEqual(self.bucket_client().call(kv.GET, b"k")["value"], b"in default")  # no collections
        self.assertEqual(sorted((d["collection"], d["value"]) for d in self.get("/_sim/kv/documents")),
                         [(0, "in default"), (cid, "in c")])
        self.http("PUT", "/pools/default/buckets/b/scopes", {"scopes": [
            {"name": "_default", "collections": [{"name": "_default"}]}]})
        self.assertEqual(c.call(kv.GET, leb128(cid) + b"k")["status"], UNKNOWN_COLLECTION)

    def test_compressed_documents_both_ways(self):
        snappy_conn = self.bucket_client(SNAPPY_F, kv.JSON_F)
        plain_conn = self.bucket_client(kv.JSON_F)
        body = b'{"text": "' + b"z" * 300 + b'"}'
        r = snappy_conn.call(SET, b"k", snappy.compress(body), extras=store_extras(), datatype=3)
        self.assertEqual(r["status"], 0)
        (doc,) = self.get("/_sim/kv/documents")
        self.assertEqual((doc["value"].encode(), doc["datatype"], doc["compressed"]), (body, 1, True))
        back = snappy_conn.call(kv.GET, b"k")
        self.assertEqual((back["datatype"], snappy.decompress(back["value"])), (3, body))
        self.assertEqual((plain_conn.call(kv.GET, b"k")["datatype"], plain_conn.call(kv.GET, b"k")["value"]), (1, body))
        self.post("/_sim/kv/set", {"compress": "never"})
        self.assertEqual(snappy_conn.call(kv.GET, b"k")["value"], body)
        self.post("/_sim/kv/set", {"compress": "always"})
        plain_conn.call(SET, b"p", body, extras=store_extras(), datatype=1)
        self.assertEqual(snappy.decompress(snappy_conn.call(kv.GET, b"p")["value"]), body)

        refused = [(plain_conn, snappy.compress(body), 3),  # Snappy not negotiated
                   (snappy_conn, b"not snappy", 2),
                   (self.bucket_client(), b"{}", 1)]  # JSON not negotiated
        for conn, value, datatype in refused:
            self.assertEqual(conn.call(SET, b"x", value, extras=store_extras(), datatype=datatype)["status"], INVALID)

    def test_dcp_open_and_control(self):
        self.assertEqual(self.client().call(DCP_OPEN, b"n", extras=bytes(8))["status"], NO_BUCKET)
        c = self.bucket_client()
        self.assertEqual(c.call(DCP_CONTROL, b"enable_noop", b"true")["status"], INVALID)  # not opened yet
        self.assertEqual(c.call(DCP_OPEN, b"n", extras=bytes(4))["status"], INVALID)
        self.assertEqual(c.call(DCP_OPEN, b"stream", extras=struct.pack(">II", 0, 1))["status"], 0)
        self.post("/_sim/kv/fault", {"opcode": DCP_CONTROL, "key": "send_stream_end_on_client_close_stream",
                                     "status": 0x83})
        answers = [c.call(DCP_CONTROL, k, v)["status"] for k, v in (
            (b"enable_noop", b"true"), (b"set_noop_interval", b"180"), (b"send_stream_end_on_client_close_stream", b"true"))]
        self.assertEqual(answers, [0, 0, 0x83])
        self.assertEqual(self.conn_record(c)["dcp"], {"name": "stream", "flags": 1, "controls": {
            "enable_noop": "true", "set_noop_interval": "180"}})


if __name__ == "__main__":
    import unittest

    unittest.main()
