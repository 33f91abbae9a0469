"""Tests of the simulator's collection-id and manifest requests and of the document operations
beyond the plain reads and writes, with the raw client of test_kv_sim and extras packed here from
the wire layout.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_ops (from testing/).
"""
import json
import struct
import threading
import time

from kv_sim import test_kv_sim as kv
from kv_sim.test_kv_docs import INVALID, NO_BUCKET, NOT_FOUND, leb128, store_extras

GET_MANIFEST, GET_CID = 0xba, 0xbb
UNKNOWN_COLLECTION, UNKNOWN_SCOPE = 0x88, 0x8c
SCOPES = "/pools/default/buckets/b/scopes"


def manifest(*collections):
    """A scopes body: the default collection and scope "s" with these collections."""
    return {"scopes": [{"name": "_default", "collections": [{"name": "_default"}]},
                       {"name": "s", "collections": [{"name": c} for c in collections]}]}


class KvCollectionsTest(kv.SimTestCase):
    NODES = 1

    def collection_id(self, c, path):
        r = c.call(GET_CID, value=path)
        if r["status"]:
            return r["status"]
        return struct.unpack(">QI", r["extras"])

    def test_ids_follow_the_manifest(self):
        self.assertEqual(self.client().call(GET_CID, value=b"_default._default")["status"], NO_BUCKET)
        self.http("PUT", SCOPES, manifest("c"))
        c = self.bucket_client(kv.COLLECTIONS)
        uid, cid = self.collection_id(c, b"s.c")
        self.assertEqual(self.collection_id(c, b"."), (uid, 0))  # empty names are "_default"
        self.assertEqual([self.collection_id(c, p) for p in (b"s.none", b"none.c", b"sc")],
                         [UNKNOWN_COLLECTION, UNKNOWN_SCOPE, INVALID])
        r = c.call(GET_MANIFEST)
        self.assertEqual(json.loads(r["value"]), self.get(SCOPES))
        self.assertEqual(int(json.loads(r["value"])["uid"], 16), uid)

        self.assertEqual(c.call(0x01, leb128(cid) + b"k", b"v", extras=store_extras())["status"], 0)
        self.http("PUT", SCOPES, manifest())  # dropped
        self.http("PUT", SCOPES, manifest("c"))  # and created again, under a new id
        uid2, cid2 = self.collection_id(c, b"s.c")
        self.assertGreater(uid2, uid)
        self.assertNotEqual(cid2, cid)
        self.assertEqual(c.call(kv.GET, leb128(cid) + b"k")["status"], UNKNOWN_COLLECTION)
        self.assertEqual(c.call(kv.GET, leb128(cid2) + b"k")["status"], NOT_FOUND)

    def test_a_held_id_reply_goes_out_on_release(self):
        self.http("PUT", SCOPES, manifest("c"))
        c = self.bucket_client(kv.COLLECTIONS)
        self.post("/_sim/kv/fault", {"opcode": GET_CID, "answers": [{"hold": True}]})
        got = []
        t = threading.Thread(target=lambda: got.append(self.collection_id(c, b"s.c")))
        t.start()
        self.assertEqual(self.post("/_sim/kv/await", {"held": 1, "opcode": GET_CID})["held"], 1)
        self.assertEqual(got, [])
        self.assertEqual(self.post("/_sim/kv/release", {"opcode": GET_CID})["released"], 1)
        t.join(10)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][1], int(self.get(SCOPES)["scopes"][1]["collections"][0]["uid"], 16))


SET, REPLACE, DELETE, INCREMENT, DECREMENT, APPEND, PREPEND = 0x01, 0x03, 0x04, 0x05, 0x06, 0x0e, 0x0f
TOUCH, GAT, GET_REPLICA, GETL, UNLOCK, GET_RANDOM = 0x1c, 0x1d, 0x83, 0x94, 0x95, 0xb6
EXISTS, NOT_STORED, BAD_DELTA, LOCKED, NOT_LOCKED = 0x02, 0x05, 0x06, 0x09, 0x0e
SYNC_WRITE_IN_PROGRESS, SYNC_WRITE_AMBIGUOUS, INVALID_LEVEL, NOT_MY_VBUCKET = 0xa2, 0xa3, 0xa0, 0x07
SEQNO, SYNC_REPLICATION, PRESERVE = 0x04, 0x11, 0x14
PRESERVE_FRAME = b"\x50"


def durability_frame(level, timeout_ms=None):
    if timeout_ms is None:
        return bytes([0x11, level])
    return bytes([0x13, level]) + struct.pack(">H", timeout_ms)


def counter_extras(delta, initial=0, expiry=0):
    return struct.pack(">QQI", delta, initial, expiry)


class KvOperationsTest(kv.SimTestCase):
    NODES = 2

    def docs(self):
        return {d["key"]: d for d in self.get("/_sim/kv/documents")}

    def test_lock_touch_and_replica_reads(self):
        c = self.bucket_client()
        first = c.call(SET, b"k", b"v", extras=store_extras(flags=3))
        locked = c.call(GETL, b"k", extras=struct.pack(">I", 10))
        self.assertEqual((locked["status"], locked["value"], locked["extras"]), (0, b"v", struct.pack(">I", 3)))
        self.assertNotEqual(locked["cas"], first["cas"])
        self.assertEqual(c.call(kv.GET, b"k")["cas"], 0xFFFFFFFFFFFFFFFF)  # a lock hides the CAS
        self.assertTrue(self.docs()["k"]["locked"])
        cases = [  # (opcode, extras, cas, status) while locked
            (SET, store_extras(), 0, LOCKED),
            (GETL, struct.pack(">I", 1), 0, LOCKED),
            (TOUCH, struct.pack(">I", 5), 0, LOCKED),
            (UNLOCK, b"", locked["cas"] + 1, LOCKED),
        ]
        for opcode, extras, cas, status in cases:
            self.assertEqual(c.call(opcode, b"k", b"", extras=extras, cas=cas)["status"], status, opcode)
        self.assertEqual(c.call(UNLOCK, b"k", cas=locked["cas"])["status"], 0)
        self.assertEqual(c.call(UNLOCK, b"k", cas=locked["cas"])["status"], NOT_LOCKED)
        # The lock's CAS writes through a lock and ends it.
        c.call(GETL, b"k", extras=struct.pack(">I", 0))
        relock = c.call(GETL, b"k", extras=bytes(4))
        self.assertEqual(relock["status"], LOCKED)
        held = self.docs()["k"]["cas"]
        self.assertEqual(c.call(SET, b"k", b"w", extras=store_extras(), cas=held)["status"], 0)
        self.assertFalse(self.docs()["k"]["locked"])

        touched = c.call(TOUCH, b"k", extras=struct.pack(">I", 100))
        self.assertEqual(touched["status"], 0)
        self.assertAlmostEqual(self.docs()["k"]["expiry"], time.time() + 100, delta=3)
        gat = c.call(GAT, b"k", extras=struct.pack(">I", 0))
        self.assertEqual((gat["status"], gat["value"], self.docs()["k"]["expiry"]), (0, b"w", 0))
        self.assertEqual(c.call(TOUCH, b"none", extras=bytes(4))["status"], NOT_FOUND)
        self.assertEqual(c.call(TOUCH, b"k")["status"], INVALID)

        # GET_REPLICA is answered by the node holding vBucket 0's replica only.
        self.post("/_sim/kv/map", {"move": [{"vbuckets": [0], "to": [0, 1]}], "notify": False})
        self.post("/_sim/kv/set", {"not_my_vbucket": "empty"})
        replica = self.bucket_client(node=1).call(GET_REPLICA, b"k")
        self.assertEqual((replica["status"], replica["value"]), (0, b"w"))
        self.assertEqual(c.call(GET_REPLICA, b"k")["status"], NOT_MY_VBUCKET)

    def test_adjoin_counters_and_random(self):
        c = self.bucket_client(SEQNO)
        self.assertEqual(c.call(APPEND, b"a", b"x")["status"], NOT_STORED)
        first = c.call(SET, b"a", b"mid", extras=store_extras(flags=9, expiry=1000))
        self.assertEqual(c.call(APPEND, b"a", b">", cas=first["cas"] + 1)["status"], EXISTS)
        self.assertEqual(len(c.call(APPEND, b"a", b">")["extras"]), 16)
        c.call(PREPEND, b"a", b"<")
        doc = self.docs()["a"]
        self.assertEqual((doc["value"], doc["flags"], doc["revno"]), ("<mid>", 9, 3))
        self.assertAlmostEqual(doc["expiry"], time.time() + 1000, delta=3)

        cases = [  # (opcode, extras, status, value after)
            (INCREMENT, counter_extras(1, 0, 0xFFFFFFFF), NOT_FOUND, None),  # all-ones initial: no create
            (INCREMENT, counter_extras(5, 7), 0, 7),  # created with the initial value
            (INCREMENT, counter_extras(5), 0, 12),
            (DECREMENT, counter_extras(20), 0, 0),  # floors at zero
            (INCREMENT, counter_extras(2 ** 64 - 1), 0, 2 ** 64 - 1),
            (INCREMENT, counter_extras(3), 0, 2),  # wraps
        ]
        for opcode, extras, status, after in cases:
            r = c.call(opcode, b"n", extras=extras)
            self.assertEqual(r["status"], status, (opcode, extras))
            if after is not None:
                self.assertEqual(r["value"], struct.pack(">Q", after))
                self.assertEqual(self.docs()["n"]["value"], str(after))
        self.assertEqual(c.call(INCREMENT, b"a", extras=counter_extras(1))["status"], BAD_DELTA)
        self.assertEqual(c.call(INCREMENT, b"n", extras=bytes(8))["status"], INVALID)

        random_conn = self.bucket_client(kv.COLLECTIONS)
        got = random_conn.call(GET_RANDOM, extras=struct.pack(">I", 0))
        self.assertIn((got["status"], got["key"]), [(0, b"a"), (0, b"n")])
        self.assertEqual(random_conn.call(GET_RANDOM)["status"], INVALID)  # no collection id
        self.http("PUT", SCOPES, manifest("empty"))
        cid = int(self.get(SCOPES)["scopes"][1]["collections"][0]["uid"], 16)
        self.assertEqual(random_conn.call(GET_RANDOM, extras=struct.pack(">I", cid))["status"], NOT_FOUND)

    def test_durability_and_preserve_expiry(self):
        c = self.bucket_client(kv.ALT, SYNC_REPLICATION, PRESERVE)
        r = c.call(SET, b"d", b"v", extras=store_extras(expiry=500), frames=durability_frame(2, 65535))
        self.assertEqual(r["status"], 0)
        self.assertEqual(self.docs()["d"]["durability"], {"level": 2, "timeout_ms": 65535})
        (request,) = [p for p in self.conn_record(c)["packets"] if p["opcode"] == SET]
        self.assertEqual(request["frames"], [{"type": 1, "hex": "02ffff"}])
        c.call(DELETE, b"d", frames=durability_frame(1))
        self.assertEqual(self.docs()["d"]["durability"], {"level": 1, "timeout_ms": None})
        self.assertEqual(c.call(SET, b"d", b"v", extras=store_extras(), frames=durability_frame(4))["status"],
                         INVALID_LEVEL)

        self.post("/_sim/kv/set", {"durability_status": SYNC_WRITE_IN_PROGRESS})
        self.assertEqual(c.call(SET, b"d", b"no", extras=store_extras(), frames=durability_frame(1))["status"],
                         SYNC_WRITE_IN_PROGRESS)
        self.assertTrue(self.docs()["d"]["deleted"])  # refused: not written
        self.assertEqual(c.call(SET, b"plain", b"v", extras=store_extras())["status"], 0)  # no frame: as usual
        self.post("/_sim/kv/set", {"durability_status": SYNC_WRITE_AMBIGUOUS})
        self.assertEqual(c.call(SET, b"d", b"yes", extras=store_extras(), frames=durability_frame(1))["status"],
                         SYNC_WRITE_AMBIGUOUS)
        self.assertEqual(self.docs()["d"]["value"], "yes")  # ambiguous: written all the same
        self.assertEqual(c.call(DELETE, b"none", frames=durability_frame(1))["status"], NOT_FOUND)
        status, _ = self.http("POST", "/_sim/kv/set", {"durability_status": -1})
        self.assertEqual(status, 400)

        c.call(SET, b"p", b"v", extras=store_extras(expiry=600))
        kept = self.docs()["p"]["expiry"]
        for opcode, extras in ((REPLACE, store_extras(expiry=5)), (SET, store_extras()),
                               (INCREMENT, None), (APPEND, b"")):
            if opcode == INCREMENT:
                c.call(SET, b"p", b"1", extras=store_extras(), frames=PRESERVE_FRAME)
                extras = counter_extras(1)
            self.assertEqual(c.call(opcode, b"p", b"" if opcode == INCREMENT else b"x", extras=extras,
                                    frames=PRESERVE_FRAME)["status"], 0, opcode)
            self.assertEqual(self.docs()["p"]["expiry"], kept, opcode)
        c.call(SET, b"p", b"v", extras=store_extras())
        self.assertEqual(self.docs()["p"]["expiry"], 0)  # without the frame the expiry is the request's

    def test_load_and_dump(self):
        entries = [
            {"bucket": "b", "key": "live", "value": '{"a":1}', "datatype": 1, "flags": 4, "expiry": 2000000000,
             "cas": 77, "revno": 5, "vbucket": 3, "seqno": 9},
            {"bucket": "b", "key_hex": "00ff", "deleted": True, "cas": 78, "revno": 6, "meta_hex": "0102",
             "options": 2},
        ]
        self.assertEqual(self.post("/_sim/kv/documents", entries), {"loaded": 2})
        docs = {d["key_hex"]: d for d in self.get("/_sim/kv/documents")}
        live, tomb = docs["live".encode().hex()], docs["00ff"]
        self.assertEqual({k: live[k] for k in ("value", "datatype", "flags", "expiry", "cas", "revno", "vbucket",
                                               "seqno", "deleted", "locked", "durability")},
                         {"value": '{"a":1}', "datatype": 1, "flags": 4, "expiry": 2000000000, "cas": 77, "revno": 5,
                          "vbucket": 3, "seqno": 9, "deleted": False, "locked": False, "durability": None})
        self.assertEqual((tomb["deleted"], tomb["cas"], tomb["meta_hex"], tomb["options"]), (True, 78, "0102", 2))
        c = self.bucket_client(kv.JSON_F, SEQNO)
        got = c.call(kv.GET, b"live", vbucket=3)
        self.assertEqual((got["value"], got["cas"], got["datatype"]), (b'{"a":1}', 77, 1))
        after = c.call(SET, b"live", b"x", extras=store_extras(), vbucket=3)
        self.assertEqual(struct.unpack(">QQ", after["extras"])[1], 10)  # the sequence goes on from the load
        for bad in ({"bucket": "b"}, [{"bucket": "b", "key": "k", "cas": -1}], [{"key": "k"}],
                    [{"bucket": "b", "key": "k", "datatype": 2}], [{"bucket": "b", "key": ""}]):
            status, _ = self.http("POST", "/_sim/kv/documents", bad)
            self.assertEqual(status, 400, bad)
        self.assertEqual(len(self.get("/_sim/kv/documents")), 2)  # nothing of a refused load stays


if __name__ == "__main__":
    import unittest

    unittest.main()
