"""Tests of the key-value simulator's cluster map: configurations over the member nodes,
not-my-vBucket, known-version configuration requests and brief change notifications, with the
client of test_kv_sim (packets built from the protocol, vBuckets from zlib's CRC-32).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_map (from testing/).
"""
import json
import struct
import unittest
import zlib

from kv_sim.test_kv_sim import GET, GET_CONFIG, HELLO, JSON_F, NOOP, SELECT, SimTestCase

NOT_MY_VBUCKET, CONFIG_ONLY, INVALID, KEY_NOT_FOUND = 0x07, 0x0d, 0x04, 0x01
GET_REPLICA, NOTIFY_BRIEF, KNOWN_VERSION = 0x83, 0x1f, 0x1d


def vbucket_of(key, count=1024):
    return ((zlib.crc32(key) >> 16) & 0x7FFF) % count


class ClusterMapTest(SimTestCase):
    NODES = 3

    def setUp(self):
        self.post("/_sim/reset", {})
        self.post("/_sim/buckets/add", {"name": "b"})  # 1024 vBuckets, one replica
        self.clients = []

    def bucket_client(self, node, *features):
        c = self.client(node)
        if features:
            c.hello(*features)
        self.assertEqual(c.call(SELECT, b"b")["status"], 0)
        return c

    def config(self, c, extras=b""):
        r = c.call(GET_CONFIG, extras=extras)
        self.assertEqual(r["status"], 0, r)
        return json.loads(r["value"]) if r["value"] else None

    def map_change(self, doc):
        return self.post("/_sim/kv/map", doc)

    def test_configurations_name_the_members_and_translate_the_map(self):
        c = self.bucket_client(2)
        before = self.config(c)
        self.assertEqual(len(before["vBucketServerMap"]["vBucketMap"]), 1024)
        self.assertEqual(before["vBucketServerMap"]["serverList"],
                         ["127.0.0.1:%d" % self.kv[0], "127.0.0.1:%d" % self.kv[1], "$HOST:%d" % self.kv[2]])
        self.assertNotIn("revEpoch", before)
        old = self.get("/_sim/kv/map")["vbmaps"]["b"]

        out = self.map_change({"remove": 1})
        self.assertEqual((out["rev"], out["members"]), (before["rev"] + 1, [0, 2]))
        after = self.config(c)
        self.assertEqual(after["rev"], before["rev"] + 1)
        self.assertEqual(after["vBucketServerMap"]["serverList"],
                         ["127.0.0.1:%d" % self.kv[0], "$HOST:%d" % self.kv[2]])
        self.assertEqual([n["ports"]["direct"] for n in after["nodes"]], [self.kv[0], self.kv[2]])
        self.assertEqual([n["services"]["kv"] for n in after["nodesExt"]], [self.kv[0], self.kv[2]])
        # Node 1's copies are gone, the next copy is the active one; node 2 is server index 1 now.
        server = {0: 0, 2: 1, -1: -1}
        for vb, chain in enumerate(old):
            kept = [n for n in chain if n != 1]
            self.assertEqual(after["vBucketServerMap"]["vBucketMap"][vb],
                             [server[n] for n in kept] + [-1] * (len(chain) - len(kept)))

        self.map_change({"add": 1, "move": [{"vbuckets": [5, 6], "to": [1, 2]}], "epoch": "bump", "rev": 1})
        again = self.config(c)
        self.assertEqual((again["revEpoch"], again["rev"]), (1, 1))
        self.assertEqual(len(again["vBucketServerMap"]["serverList"]), 3)
        self.assertEqual(again["vBucketServerMap"]["vBucketMap"][5], [1, 2])
        self.assertEqual(again["vBucketServerMap"]["vBucketMap"][7][0], 2)  # node 1 came back owning nothing
        self.assertEqual(self.get("/pools/default/buckets/b")["vBucketServerMap"]["vBucketMap"][5], [1, 2])

    def test_server_groups_are_named_by_every_node(self):
        self.post("/_sim/kv/set", {"node": 1, "serverGroup": "east"})
        self.post("/_sim/kv/set", {"node": 2, "serverGroup": "west"})
        for node in range(3):
            cfg = self.config(self.bucket_client(node))
            self.assertEqual([n.get("serverGroup") for n in cfg["nodesExt"]], [None, "east", "west"])
        self.assertEqual(self.http("POST", "/_sim/kv/set", {"serverGroup": 3})[0], 400)

    def test_refused_controls_change_nothing(self):
        before = self.get("/_sim/kv/map")
        for doc in ({"remove": 7}, {"add": 0}, {"remove": 1, "move": [{"vbuckets": [0], "to": [1]}]},
                    {"move": [{"vbuckets": [1024], "to": [0]}]}, {"move": [{"vbuckets": [0], "to": []}]},
                    {"rev": "up"}, {"members": [0]}):
            status, out = self.http("POST", "/_sim/kv/map", doc)
            self.assertEqual(status, 400, doc)
            self.assertIn("error", out)
        self.assertEqual(self.get("/_sim/kv/map"), before)
        status, _ = self.http("POST", "/_sim/kv/set", {"not_my_vbucket": "sometimes"})
        self.assertEqual(status, 400)

    def test_not_my_vbucket_follows_the_map(self):
        key = b"doc-1"
        vb = vbucket_of(key)
        self.map_change({"move": [{"vbuckets": [vb], "to": [1, 2]}]})
        self.post("/_sim/kv/set", {"not_my_vbucket": "config"})
        other, owner, replica = (self.bucket_client(n, JSON_F) for n in (0, 1, 2))

        r = other.call(GET, key, vbucket=vb)
        self.assertEqual((r["status"], r["datatype"]), (NOT_MY_VBUCKET, 1))
        self.assertEqual(json.loads(r["value"]), self.config(other))  # the configuration, "$HOST" and all
        self.assertEqual(owner.call(GET, key, vbucket=vb)["status"], KEY_NOT_FOUND)
        self.assertEqual(replica.call(GET, key, vbucket=vb)["status"], NOT_MY_VBUCKET)
        self.assertEqual(replica.call(GET_REPLICA, key, vbucket=vb)["status"], KEY_NOT_FOUND)  # a replica answers it
        self.assertEqual(owner.call(GET_REPLICA, key, vbucket=vb)["status"], NOT_MY_VBUCKET)
        self.assertEqual(owner.call(GET, key, vbucket=1024)["status"], NOT_MY_VBUCKET)  # no such vBucket

        self.post("/_sim/kv/set", {"node": 0, "not_my_vbucket": "empty"})
        r = other.call(GET, key, vbucket=vb)
        self.assertEqual((r["status"], r["value"]), (NOT_MY_VBUCKET, b""))
        self.map_change({"move": [{"vbuckets": [vb], "to": [0]}]})
        self.assertEqual(other.call(GET, key, vbucket=vb)["status"], KEY_NOT_FOUND)
        self.assertEqual(owner.call(GET, key, vbucket=vb)["status"], NOT_MY_VBUCKET)
        # A removed node owns nothing, whatever its setting sends.
        self.map_change({"remove": 0})
        self.assertEqual(other.call(GET, key, vbucket=vb)["status"], NOT_MY_VBUCKET)

        # A script still wins: the config-only status for the owner.
        self.post("/_sim/kv/fault", {"opcode": GET, "node": 1, "status": CONFIG_ONLY})
        self.assertEqual(owner.call(GET, key, vbucket=3)["status"], CONFIG_ONLY)

        requests = self.get("/_sim/kv/requests")
        self.assertEqual([(r["opcode"], r["vbucket"], r["status"]) for r in requests[0] if r["opcode"] == GET],
                         [(GET, vb, NOT_MY_VBUCKET), (GET, vb, NOT_MY_VBUCKET), (GET, vb, KEY_NOT_FOUND),
                          (GET, vb, NOT_MY_VBUCKET)])
        self.assertEqual({r["conn"] for r in requests[0]}, {self.conn_record(other)["id"]})
        self.assertEqual(requests[1][-1]["status"], CONFIG_ONLY)

    def test_owners_are_not_checked_by_default(self):
        c = self.bucket_client(0)
        self.assertEqual(c.call(GET, b"k", vbucket=1)["status"], KEY_NOT_FOUND)  # vBucket 1 is node 1's

    def test_known_version_gets_an_empty_value_unless_newer(self):
        c = self.bucket_client(0, KNOWN_VERSION)
        rev = self.config(c)["rev"]
        for extras, newer in ((struct.pack(">qq", 0, rev), False), (struct.pack(">qq", 0, rev + 5), False),
                              (struct.pack(">qq", 0, rev - 1), True), (struct.pack(">qq", -1, rev + 5), True)):
            self.assertEqual(self.config(c, extras) is not None, newer, extras.hex())
        self.assertEqual(c.call(GET_CONFIG, extras=b"\0" * 8)["status"], INVALID)
        self.map_change({"epoch": "bump", "rev": 1})
        doc = self.config(c, struct.pack(">qq", 0, rev))
        self.assertEqual((doc["revEpoch"], doc["rev"]), (1, 1))
        self.assertIsNone(self.config(c, struct.pack(">qq", 1, 1)))

    def test_brief_notifications_reach_the_connections_that_asked(self):
        asked = self.bucket_client(0, NOTIFY_BRIEF)
        cluster_level = self.client(2)
        cluster_level.hello(NOTIFY_BRIEF)
        silent = self.bucket_client(1)
        out = self.map_change({"move": [{"vbuckets": [0], "to": [2, 0]}], "epoch": 3, "rev": 2 ** 40})
        self.assertEqual(out["notified"], sorted(self.conn_record(x)["id"] for x in (asked, cluster_level)))
        for c in (asked, cluster_level):
            n = c.read()
            self.assertEqual((n["magic"], n["opcode"], n["key"], n["value"]), (0x82, 0x01, b"", b""))
            self.assertEqual(struct.unpack(">qq", n["extras"]), (3, 2 ** 40))
        self.assertEqual(self.map_change({"notify": False})["notified"], [])
        for c in (asked, silent):
            self.assertEqual(c.call(NOOP)["opcode"], NOOP)  # nothing came before the answer


if __name__ == "__main__":
    unittest.main()
