"""Tests of scopes and collections managed one at a time: each change moving the manifest on (and
the key-value side with it), the settings kept as given, and the refusals with the cluster's
phrases.

Run: /usr/bin/python3 -m unittest cluster_sim.test_collections (from testing/).
"""
import json
import urllib.parse

from cluster_sim.test_buckets import FormRequests
from kv_sim import test_kv_sim as kv
from kv_sim.test_kv_ops import GET_CID, UNKNOWN_COLLECTION

SCOPES = "/pools/default/buckets/b/scopes"


class CollectionsTest(FormRequests, kv.SimTestCase):
    NODES = 1

    def manifest(self):
        status, body = self.send("GET", SCOPES)
        self.assertEqual(status, 200)
        return json.loads(body)

    def changed(self, reply, uid):
        self.assertEqual(reply, (200, json.dumps({"uid": uid}).encode()))

    def test_a_collections_life_moves_the_manifest_on(self):
        self.changed(self.form("POST", SCOPES, {"name": "s"}), "1")
        self.changed(self.form("POST", SCOPES + "/s/collections", {"name": "c", "maxTTL": "-1", "history": "true"}),
                     "2")
        self.changed(self.form("POST", SCOPES + "/s/collections", {"name": "plain"}), "3")
        scope = next(s for s in self.manifest()["scopes"] if s["name"] == "s")
        self.assertEqual(scope["collections"], [
            {"name": "c", "uid": "9", "maxTTL": -1, "history": True},
            {"name": "plain", "uid": "a", "maxTTL": 0, "history": False}])
        self.assertEqual(scope["uid"], "8")

        # An update changes what its form names; an empty one changes nothing but the uid.
        self.changed(self.form("PATCH", SCOPES + "/s/collections/c", {"maxTTL": "60"}), "4")
        self.changed(self.send("PATCH", SCOPES + "/s/collections/c"), "5")
        self.changed(self.form("PATCH", SCOPES + "/s/collections/c", {"history": "false"}), "6")
        scope = next(s for s in self.manifest()["scopes"] if s["name"] == "s")
        self.assertEqual(scope["collections"][0], {"name": "c", "uid": "9", "maxTTL": 60, "history": False})
        self.assertEqual(self.manifest()["uid"], "6")

        # The key-value side and "@ensureManifest" follow the change.
        c = self.bucket_client(kv.COLLECTIONS)
        self.assertEqual(c.call(GET_CID, value=b"s.c")["status"], 0)
        self.assertEqual(self.form("POST", SCOPES + "/@ensureManifest/6", {"timeout": "5000"})[0], 200)

        self.changed(self.send("DELETE", SCOPES + "/s/collections/c"), "7")
        self.assertEqual(c.call(GET_CID, value=b"s.c")["status"], UNKNOWN_COLLECTION)
        self.changed(self.send("DELETE", SCOPES + "/s"), "8")
        self.assertEqual([s["name"] for s in self.manifest()["scopes"]], ["_default"])

    def test_names_are_single_decoded_segments(self):
        self.changed(self.form("POST", SCOPES, {"name": "a/b c"}), "1")
        path = SCOPES + "/" + urllib.parse.quote("a/b c", safe="")
        self.changed(self.form("POST", path + "/collections", {"name": "x?y"}), "2")
        self.changed(self.send("DELETE", path + "/collections/" + urllib.parse.quote("x?y", safe="")), "3")
        self.changed(self.send("DELETE", path), "4")

    def test_refusals(self):
        self.assertEqual(self.form("POST", SCOPES, {"name": "s"})[0], 200)
        self.assertEqual(self.form("POST", SCOPES + "/s/collections", {"name": "c"})[0], 200)
        errors = lambda text: {"errors": {"_": text}}  # noqa: E731
        cases = [
            (self.form("POST", SCOPES, {"name": "s"}), 400, errors('Scope with name "s" already exists')),
            (self.form("POST", SCOPES + "/s/collections", {"name": "c"}), 400,
             errors('Collection with name "c" in scope "s" already exists')),
            (self.send("DELETE", SCOPES + "/t"), 404, errors('Scope with name "t" is not found')),
            (self.form("POST", SCOPES + "/t/collections", {"name": "c"}), 404,
             errors('Scope with name "t" is not found')),
            (self.send("PATCH", SCOPES + "/t/collections/c"), 404, errors('Scope with name "t" is not found')),
            (self.send("PATCH", SCOPES + "/s/collections/d"), 404,
             errors('Collection with name "d" in scope "s" is not found')),
            (self.send("DELETE", SCOPES + "/s/collections/d"), 404,
             errors('Collection with name "d" in scope "s" is not found')),
        ]
        for (status, body), want_status, want in cases:
            self.assertEqual((status, json.loads(body)), (want_status, want))
        for status, body in (self.form("POST", SCOPES, {}), self.form("POST", SCOPES + "/s/collections", {}),
                             self.form("POST", SCOPES + "/s/collections", {"name": "d", "maxTTL": "1.5"}),
                             self.form("PATCH", SCOPES + "/s/collections/c", {"maxTTL": "x"}),
                             self.form("PATCH", SCOPES + "/s/collections/c", {"history": "yes"})):
            self.assertEqual(status, 400)
            self.assertEqual(len(json.loads(body)["errors"]), 1)
        other = "/pools/default/buckets/nb/scopes"
        for method, path in (("POST", other), ("DELETE", other + "/s"), ("PATCH", other + "/s/collections/c")):
            self.assertEqual(self.send(method, path), (404, b"Requested resource not found.\r\n"))
        self.assertEqual(self.manifest()["uid"], "2")  # no refusal changed anything


if __name__ == "__main__":
    import unittest
    unittest.main()
