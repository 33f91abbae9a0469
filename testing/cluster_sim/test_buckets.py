"""Tests of the bucket settings a bucket keeps, the edits it refuses, and bulk manifest updates
that find the manifest moved on by another writer.

Run: /usr/bin/python3 -m unittest cluster_sim.test_buckets (from testing/).
"""
import json
import urllib.error
import urllib.parse
import urllib.request

from kv_sim.test_kv_sim import SimTestCase


class BucketsTest(SimTestCase):
    NODES = 1

    def send(self, method, path, body=b"", content_type="application/x-www-form-urlencoded"):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.mgmt[0], path), data=body, method=method,
                                     headers={"Content-Type": content_type})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def form(self, method, path, fields):
        return self.send(method, path, urllib.parse.urlencode(fields).encode())

    def test_settings_kept_and_edits_refused(self):
        status, _ = self.form("POST", "/pools/default/buckets", {
            "name": "e", "bucketType": "ephemeral", "ramQuotaMB": "200", "conflictResolutionType": "lww"})
        self.assertEqual(status, 202)
        view = json.loads(self.send("GET", "/pools/default/buckets/e")[1])
        self.assertEqual((view["bucketType"], view["conflictResolutionType"], view["evictionPolicy"]),
                         ("ephemeral", "lww", "noEviction"))
        self.assertFalse(view["enableCrossClusterVersioning"])

        for fields in ({"evictionPolicy": "fullEviction"}, {"conflictResolutionType": "seqno"},
                       {"storageBackend": "vorrik"}):
            status, body = self.form("POST", "/pools/default/buckets/e", dict(fields, ramQuotaMB="300"))
            self.assertEqual(status, 400, fields)
            self.assertIn(next(iter(fields)), json.loads(body)["errors"])
        self.assertEqual(self.get("/_sim/buckets/get/e")["ramQuotaMB"], 200)  # a refused edit changes nothing

        status, _ = self.form("POST", "/pools/default/buckets/b", {
            "evictionPolicy": "fullEviction", "enableCrossClusterVersioning": "true", "ramQuotaMB": "300"})
        self.assertEqual(status, 200)
        view = json.loads(self.send("GET", "/pools/default/buckets/b")[1])
        self.assertEqual((view["evictionPolicy"], view["enableCrossClusterVersioning"]), ("fullEviction", True))

    def test_updates_that_find_the_manifest_moved_on(self):
        self.post("/_sim/buckets/set", {"name": "b", "third_party_updates": 2})
        update = json.dumps({"scopes": [{"name": "_default", "collections": [{"name": "_default"}]},
                                        {"name": "s", "collections": []}]}).encode()
        for valid_on in ("0", "1"):
            status, body = self.send("PUT", "/pools/default/buckets/b/scopes?validOnUid=" + valid_on, update,
                                     "application/json")
            self.assertEqual(status, 400)
            self.assertIn("validOnUid doesn't match", body.decode())
        # The other writer's changes are done: an update valid on the uid they left goes through.
        self.assertEqual(json.loads(self.send("GET", "/pools/default/buckets/b/scopes")[1])["uid"], "2")
        status, body = self.send("PUT", "/pools/default/buckets/b/scopes?validOnUid=2", update, "application/json")
        self.assertEqual((status, json.loads(body)), (200, {"uid": "3"}))
