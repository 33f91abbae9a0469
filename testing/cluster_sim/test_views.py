"""Tests of the views service at "/<bucket>/_design/..." on the views listeners.

Run: /usr/bin/python3 -m unittest cluster_sim.test_views (from testing/).
"""
import json

from cluster_sim.test_query import dechunk, exchange
from kv_sim.test_kv_sim import SimTestCase


class ViewsTest(SimTestCase):
    NODES = 2

    def setUp(self):
        super().setUp()
        self.capi = [n["services"]["capi"] for n in self.get("/pools/default/nodeServices")["nodesExt"]]

    def view(self, path, node=0):
        status, headers, raw, complete = exchange(self.capi[node], b"", path=path, method="GET")
        self.assertTrue(complete)
        return status, headers, b"".join(dechunk(raw)) if headers.get("transfer-encoding") == "chunked" else raw

    def test_rows_error_bodies_and_the_record(self):
        self.post("/_sim/buckets/add", {"name": "a b/c"})
        self.post("/_sim/views/script", {"view": "by_name", "replies": [
            {"rows": [{"id": "d1", "key": "k", "value": 1}], "total_rows": 7, "chunked": True},
            {"status": 500, "errors": ["not_found: missing view", "other"]},
            {"status": 500, "errors": {"error": "error", "reason": "bad"}},
            {"status": 500, "body": "<html>"},
            {"status": 404},
        ]})
        path = "/a%20b%2Fc/_design/dev_d/_view/by_name?key=%22k%22&limit=1"
        status, headers, raw = self.view(path, node=1)
        self.assertEqual((status, headers["transfer-encoding"]), (200, "chunked"))
        self.assertEqual(json.loads(raw), {"total_rows": 7, "rows": [{"id": "d1", "key": "k", "value": 1}]})
        self.assertEqual(json.loads(self.view("/b/_design/d/_view/by_name?")[2]), ["not_found: missing view", "other"])
        self.assertEqual(json.loads(self.view("/b/_design/d/_view/by_name?")[2]), {"error": "error", "reason": "bad"})
        self.assertEqual(self.view("/b/_design/d/_view/by_name?")[::2], (500, b"<html>"))
        status, _, raw = self.view("/b/_design/d/_view/by_name?")
        self.assertEqual((status, json.loads(raw)), (404, {"error": "not_found", "reason": "missing"}))
        # Unscripted: no rows, or 404 for a bucket the cluster does not have.
        self.assertEqual(json.loads(self.view("/b/_design/d/_spatial/v?")[2]), {"total_rows": 0, "rows": []})
        self.assertEqual(self.view("/nope/_design/d/_view/v?")[0], 404)

        rec = self.get("/_sim/views/requests")
        self.assertEqual([(r["node"], r["bucket"], r["ddoc"], r["type"], r["view"], r["status"]) for r in rec[:2]], [
            (1, "a b/c", "dev_d", "_view", "by_name", 200), (0, "b", "d", "_view", "by_name", 500)])
        self.assertEqual((rec[0]["query"], rec[0]["options"]),
                         ("key=%22k%22&limit=1", [["key", '"k"'], ["limit", "1"]]))
        self.assertEqual((rec[1]["target"], rec[1]["options"], rec[-1]["status"]),
                         ("/b/_design/d/_view/by_name?", [], 404))
        self.assertEqual(self.post("/_sim/views/await", {"requests": 5, "view": "by_name"}), {"requests": 5})
        self.assertEqual(self.http("POST", "/_sim/views/script", {"replies": [{"rows": [], "cut_row": 0}]})[0], 400)

    def ddoc(self, method, path, body=b""):
        status, _, raw, complete = exchange(self.capi[0], body, path=path, method=method)
        self.assertTrue(complete)
        return status, json.loads(raw)

    def test_design_documents_and_their_listing(self):
        self.post("/_sim/buckets/add", {"name": "b"})
        doc = {"views": {"by_name": {"map": "function (doc, meta) { emit(doc.name, null); }"}}}
        self.assertEqual(self.ddoc("PUT", "/b/_design/dev_a%2Fb", json.dumps(doc).encode()),
                         (201, {"ok": True, "id": "_design/dev_a/b"}))
        self.assertEqual(self.ddoc("GET", "/b/_design/dev_a%2Fb"), (200, doc))
        self.assertEqual(self.ddoc("PUT", "/b/_design/p", b"[1]")[0], 400)
        self.assertEqual(self.ddoc("GET", "/b/_design/nope"), (404, {"error": "not_found", "reason": "missing"}))
        self.assertEqual(self.ddoc("GET", "/nope/_design/x")[0], 404)
        self.post("/_sim/views/ddoc", {"bucket": "b", "id": "_design/", "json": {}})

        rows = self.get("/pools/default/buckets/b/ddocs")["rows"]
        self.assertEqual(sorted((r["doc"]["meta"]["id"], r["doc"]["json"]) for r in rows),
                         [("_design/", {}), ("_design/dev_a/b", doc)])
        self.assertEqual(self.ddoc("DELETE", "/b/_design/dev_a%2Fb")[0], 200)
        self.assertEqual(self.ddoc("DELETE", "/b/_design/dev_a%2Fb")[0], 404)
        self.assertEqual([r["doc"]["meta"]["id"] for r in self.get("/pools/default/buckets/b/ddocs")["rows"]],
                         ["_design/"])
        rec = self.get("/_sim/views/ddoc_requests")
        self.assertEqual([(r["method"], r["name"], r["status"]) for r in rec[:2]],
                         [("PUT", "dev_a/b", 201), ("GET", "dev_a/b", 200)])
        self.assertEqual(self.get("/_sim/views/requests"), [])  # view queries are recorded apart

    def test_pools_default_describes_each_node(self):
        nodes = self.get("/pools/default")["nodes"]
        self.assertEqual([n["uptime"] for n in nodes], ["3600", "3601"])
        self.assertEqual([n["thisNode"] for n in nodes], [True, False])
        self.assertIsInstance(nodes[0]["ports"]["direct"], int)
