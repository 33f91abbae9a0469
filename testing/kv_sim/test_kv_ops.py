"""Tests of the simulator's collection-id and manifest requests and of the document operations
beyond the plain reads and writes, with the raw client of test_kv_sim and extras packed here from
the wire layout.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_ops (from testing/).
"""
import json
import struct
import threading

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

    def bucket_client(self, *features):
        c = self.client()
        c.hello(*features)
        self.assertEqual(c.call(kv.SELECT, b"b")["status"], 0)
        return c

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


if __name__ == "__main__":
    import unittest

    unittest.main()
