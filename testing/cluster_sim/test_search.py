"""Tests of the search service at "/api/.../query" on the search listeners, over raw sockets
where the framing of the body matters.

Run: /usr/bin/python3 -m unittest cluster_sim.test_search (from testing/).
"""
import json

from cluster_sim import test_query
from cluster_sim.test_query import NOTIFY_BRIEF, dechunk, exchange
from kv_sim.test_kv_sim import SimTestCase


class SearchTest(SimTestCase):
    NODES = 2

    def setUp(self):
        super().setUp()
        self.fts = [n["services"]["fts"] for n in self.get("/pools/default/nodeServices")["nodesExt"]]

    def search(self, path, body, node=0):
        status, headers, raw, complete = exchange(self.fts[node], body, path=path)
        self.assertTrue(complete)
        return status, headers, raw

    def test_hits_errors_names_and_the_record(self):
        self.post("/_sim/search/script", {"index": "a/b", "replies": [
            {"hits": [{"id": "d1", "score": 0.5}, {"id": "d2"}], "chunked": True},
            {"status": 429, "error": "rest_index: Query, err: num_queries_per_min limit reached"},
            {"status": 500, "body": "not json"},
        ]})
        body = b'{"query":{"match":"x"},"ctl":{"timeout":1500,"consistency":{}},"size":9007199254740993}'
        path = "/api/bucket/b%2F1/scope/s%20x/index/a%2Fb/query"
        status, headers, raw = self.search(path, body, node=1)
        doc = json.loads(b"".join(dechunk(raw)))
        self.assertEqual((status, headers["transfer-encoding"]), (200, "chunked"))
        self.assertEqual((doc["hits"], doc["total_hits"]), ([{"id": "d1", "score": 0.5}, {"id": "d2"}], 2))
        status, _, raw = self.search("/api/index/a%2Fb/query", body)
        self.assertEqual((status, json.loads(raw)["error"][-33:]), (429, "num_queries_per_min limit reached"))
        self.assertEqual(self.search("/api/index/a%2Fb/query", body)[::2], (500, b"not json"))
        # Used up: no hits; another index is not scripted; an unescaped "/" is another path.
        self.assertEqual(json.loads(self.search("/api/index/a%2Fb/query", b"{}")[2])["hits"], [])
        self.assertEqual(self.search("/api/index/a/b/query", b"{}")[0], 404)
        self.assertEqual(self.search("/api/index/i/query", b"[1]")[0], 400)

        rec = self.get("/_sim/search/requests")
        self.assertEqual([(r["node"], r["bucket"], r["scope"], r["index"], r["status"]) for r in rec], [
            (1, "b/1", "s x", "a/b", 200), (0, None, None, "a/b", 429), (0, None, None, "a/b", 500),
            (0, None, None, "a/b", 200), (0, None, None, "i", 400)])
        self.assertEqual((rec[0]["body"], rec[0]["timeout"], rec[0]["path"]), (body.decode(), 1500, path))
        self.assertEqual(rec[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(self.post("/_sim/search/await", {"requests": 4, "index": "a/b"}), {"requests": 4})
        self.assertEqual(self.http("POST", "/_sim/search/await", {"requests": 5, "index": "a/b", "timeout": 0.1}),
                         (408, {"requests": 4}))

    def test_queries_of_no_known_form_are_refused(self):
        good = [{"match": "x", "operator": "and"}, {"term": "t", "min": "a"}, {},
                {"must": {"conjuncts": [{"match_all": None}]}, "should": {"disjuncts": [], "min": 1}},
                {"location": [1, 2], "distance": "1km", "field": "g"}]
        for q in good:
            self.assertEqual(self.search("/api/index/i/query", json.dumps({"query": q}).encode())[0], 200, q)
        bad = [{"match": "x", "sort_type": "y"}, {"term": "t", "fuzziness": 1, "min": "a"}, [1],
               {"conjuncts": [{"match": "x"}, {"nope": 1}]}, {"must": {"conjuncts": "x"}}]
        for q in bad:
            status, _, raw = self.search("/api/index/i/query", json.dumps({"query": q}).encode())
            self.assertEqual(status, 400, q)
            self.assertTrue(json.loads(raw)["error"].startswith("rest_index: Query, err: "))
        status, _, _ = self.search("/api/index/i/query", json.dumps({"knn": [{"field": "v", "k": 3}]}).encode())
        self.assertEqual(status, 400)

    def test_cut_hits_and_refused_scripts(self):
        self.post("/_sim/search/script", {"replies": [{"hits": [{"id": "x" * 40}, {"id": "y"}], "cut_row": 0}]})
        _, _, raw, complete = exchange(self.fts[0], b"{}", path="/api/index/i/query")
        self.assertFalse(complete)
        self.assertIn(b'"hits":[{"id":"xxx', raw)
        for bad in ({"replies": []}, {"replies": [{"rows": []}]}, {"replies": [{"hits": [], "cut_row": 0}]}):
            self.assertEqual(self.http("POST", "/_sim/search/script", bad)[0], 400)


class SearchCapabilitiesTest(SimTestCase):
    def test_the_configurations_carry_the_search_capabilities_the_test_asks_for(self):
        client = self.bucket_client(NOTIFY_BRIEF)
        rev, _, caps = test_query.CapabilitiesTest.caps(self, client)
        self.assertNotIn("search", caps)
        out = self.post("/_sim/search/set", {"capabilities": ["vectorSearch", "scopedSearchIndex"]})
        self.assertEqual((out["rev"], len(out["notified"])), (rev + 1, 1))
        self.assertEqual(client.read()["opcode"], 0x01)
        self.assertEqual(test_query.CapabilitiesTest.caps(self, client), (rev + 1, [1, 0], {
            "qerva": ["enhancedPreparedStatements"], "search": ["vectorSearch", "scopedSearchIndex"]}))
        self.post("/_sim/search/set", {"capabilities": ["scopedSearchIndex"], "notify": False})
        self.assertEqual(test_query.CapabilitiesTest.caps(self, client)[::2], (rev + 2, {
            "qerva": ["enhancedPreparedStatements"], "search": ["scopedSearchIndex"]}))
        self.assertEqual(self.http("POST", "/_sim/search/set", {"capabilities": ["knn"]})[0], 400)


class SearchIndexTest(SimTestCase):
    """The index definition paths on a search listener."""

    def setUp(self):
        super().setUp()
        self.fts = self.get("/pools/default/nodeServices")["nodesExt"][0]["services"]["fts"]

    def call(self, method, path, body=b""):
        status, _, raw, complete = exchange(self.fts, body, path=path, method=method)
        self.assertTrue(complete)
        return status, json.loads(raw)

    def test_an_index_life_at_both_levels(self):
        for prefix in ("/api/index", "/api/bucket/b%2F1/scope/_default/index"):
            one = prefix + "/a%2Fb"
            self.assertEqual(self.call("GET", prefix)[1]["indexDefs"]["indexDefs"], {})
            status, out = self.call("PUT", one, {"name": "a/b", "type": "fulltext-index", "params": {"n": 1}})
            self.assertEqual((status, out["status"]), (200, "ok"))
            kept = self.call("GET", one)[1]["indexDef"]
            self.assertEqual((kept["uuid"], kept["params"]), (out["uuid"], {"n": 1}))
            self.assertEqual(self.call("PUT", one, {"name": "a/b"}), (400, {
                "status": "fail", "error": "cannot create index: an index with the same name already exists: a/b"}))
            status, again = self.call("PUT", one, dict(kept, type="t2"))
            self.assertEqual(status, 200)
            self.assertNotEqual(again["uuid"], kept["uuid"])
            self.assertEqual(list(self.call("GET", prefix)[1]["indexDefs"]["indexDefs"]), ["a/b"])
            analyzed = self.call("POST", one + "/analyzeDoc", {"t": "Hello big World", "n": [1, "x"]})[1]["analyzed"]
            self.assertEqual([a["term"] for a in analyzed], ["hello", "big", "world", "x"])
            self.assertEqual(self.call("GET", one + "/count"), (200, {"count": 0}))
            for control in ("ingestControl/pause", "queryControl/disallow", "planFreezeControl/freeze"):
                self.assertEqual(self.call("POST", one + "/" + control), (200, {"status": "ok"}))
            self.assertEqual(self.call("DELETE", one), (200, {"status": "ok"}))
            for method, rest in (("GET", ""), ("DELETE", ""), ("GET", "/count"), ("POST", "/queryControl/allow")):
                self.assertEqual(self.call(method, one + rest), (400, {"status": "fail", "error": "index not found: a/b"}))

    def test_controls_states_scripts_and_the_record(self):
        self.call("PUT", "/api/bucket/b/scope/s/index/i", {"name": "i"})
        self.post("/_sim/search/count", {"bucket": "b", "scope": "s", "index": "i", "count": 7})
        self.assertEqual(self.call("GET", "/api/bucket/b/scope/s/index/i/count"), (200, {"count": 7}))
        self.call("POST", "/api/bucket/b/scope/s/index/i/ingestControl/pause")
        self.call("POST", "/api/bucket/b/scope/s/index/i/planFreezeControl/freeze")
        state = self.get("/_sim/search/indexes")
        self.assertEqual([(s["bucket"], s["scope"], s["index"], s["ingest"], s["query"], s["plan"]) for s in state],
                         [("b", "s", "i", "paused", "allowed", "frozen")])
        self.post("/_sim/search/script", {"index": "i", "replies": [{"status": 404, "body": "no such path"}]})
        self.assertEqual(exchange(self.fts, b"", path="/api/index/i", method="GET")[::2], (404, b"no such path"))
        rec = [r for r in self.get("/_sim/search/requests") if r.get("op")]
        self.assertEqual([(r["method"], r["op"], r["bucket"], r["index"], r["status"]) for r in rec][-2:],
                         [("POST", "control", "b", "i", 200), ("GET", "get", None, "i", 404)])
