"""Tests of the bucket settings a bucket keeps and reports, the edits it refuses, drop and flush,
and bulk manifest updates that find the manifest moved on by another writer.

Run: /usr/bin/python3 -m unittest cluster_sim.test_buckets (from testing/).
"""
import json
import urllib.error
import urllib.parse
import urllib.request

from kv_sim.test_kv_sim import SimTestCase


class FormRequests:
    """Requests to the first node's management port, answered (status, body bytes)."""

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


class BucketsTest(FormRequests, SimTestCase):
    NODES = 1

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

    def view(self, name):
        status, body = self.send("GET", "/pools/default/buckets/" + urllib.parse.quote(name, safe=""))
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_document_reports_what_the_forms_set(self):
        self.assertEqual((self.view("b")["bucketType"], self.view("b")["storageBackend"]), ("salvane", "ravelstore"))
        form = [("name", "s"), ("bucketType", "salvane"), ("ramQuotaMB", "200"), ("replicaNumber", "2"),
                ("replicaIndex", "0"), ("flushEnabled", "1"), ("maxTTL", "10"), ("maxTTL", "20"),
                ("compressionMode", "active"), ("durabilityMinLevel", "majority"), ("storageBackend", "vorrik"),
                ("numVBuckets", "128"), ("historyRetentionBytes", "4096"), ("historyRetentionSeconds", "60"),
                ("evictionPolicy", "fullEviction"), ("conflictResolutionType", "lww")]
        self.assertEqual(self.form("POST", "/pools/default/buckets", form)[0], 202)
        view = self.view("s")
        got = {k: view.get(k) for k in ("name", "bucketType", "replicaNumber", "replicaIndex", "maxTTL",
                                        "compressionMode", "durabilityMinLevel", "storageBackend", "numVBuckets",
                                        "historyRetentionBytes", "historyRetentionSeconds", "evictionPolicy",
                                        "conflictResolutionType")}
        self.assertEqual(got, {"name": "s", "bucketType": "salvane", "replicaNumber": 2, "replicaIndex": False,
                               "maxTTL": 20, "compressionMode": "active", "durabilityMinLevel": "majority",
                               "storageBackend": "vorrik", "numVBuckets": 128, "historyRetentionBytes": 4096,
                               "historyRetentionSeconds": 60, "evictionPolicy": "fullEviction",
                               "conflictResolutionType": "lww"})
        self.assertEqual(view["quota"]["rawRAM"], 200 * 1048576)
        self.assertTrue(view["controllers"]["flush"])
        self.assertNotIn("historyRetentionCollectionDefault", view)

        # The keys fixed at creation may come again unchanged; the edit's values are reported.
        status, body = self.form("POST", "/pools/default/buckets/s", [
            ("bucketType", "salvane"), ("storageBackend", "vorrik"), ("ramQuotaMB", "300"), ("replicaNumber", "1"),
            ("flushEnabled", "0"), ("historyRetentionCollectionDefault", "true"), ("maxTTL", "5")])
        self.assertEqual(status, 200, body)
        view = self.view("s")
        self.assertEqual((view["replicaNumber"], view["maxTTL"], view["historyRetentionCollectionDefault"],
                          view["quota"]["rawRAM"], view["controllers"]), (1, 5, True, 300 * 1048576, {}))
        self.assertEqual(self.form("POST", "/pools/default/buckets/s", [("replicaNumber", "x")])[0], 400)

        self.assertEqual(self.form("POST", "/pools/default/buckets", {
            "name": "e", "bucketType": "ephemeral", "ramQuotaMB": "200"})[0], 202)
        self.assertEqual(self.form("POST", "/pools/default/buckets/e", {"evictionPolicy": "noEviction"})[0], 200)
        self.assertEqual(self.form("POST", "/pools/default/buckets/e", {"evictionPolicy": "nruEviction"})[0], 400)

    def test_drop_and_flush(self):
        self.assertEqual(self.form("POST", "/pools/default/buckets", {
            "name": "a/b", "ramQuotaMB": "100", "flushEnabled": "1"})[0], 202)
        self.assertEqual(self.send("POST", "/pools/default/buckets/a%2Fb/controller/doFlush"), (200, b""))
        status, body = self.send("POST", "/pools/default/buckets/b/controller/doFlush")
        self.assertEqual((status, json.loads(body)), (400, {"_": "Flush is disabled for the bucket"}))
        self.assertEqual(self.send("DELETE", "/pools/default/buckets/a%2Fb"), (200, b""))
        for method, path in (("DELETE", "/pools/default/buckets/a%2Fb"),
                             ("POST", "/pools/default/buckets/a%2Fb/controller/doFlush"),
                             ("GET", "/pools/default/buckets/a%2Fb")):
            self.assertEqual(self.send(method, path), (404, b"Requested resource not found.\r\n"), path)
        self.assertEqual([v["name"] for v in json.loads(self.send("GET", "/pools/default/buckets")[1])], ["b"])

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
