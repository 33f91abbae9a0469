"""Tests of the health paths on the listeners that the configurations name, with http.client.

Run: /usr/bin/python3 -m unittest cluster_sim.test_health (from testing/).
"""
import base64
import http.client
import json

from kv_sim.test_kv_sim import SimTestCase


class HealthTest(SimTestCase):
    NODES = 2

    def fetch(self, port, path, auth=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        headers = {}
        if auth:
            headers["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode()
        try:
            conn.request("GET", path, headers=headers)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def ports(self, node):
        return self.get("/pools/default/nodeServices")["nodesExt"][node]["services"]

    def test_each_service_answers_its_path_on_its_listener(self):
        self.post("/_sim/buckets/add", {"name": "a b/c"})
        p = self.ports(1)
        cases = [
            (p["mgmt"], "/whoami", 200), (p["mgmt"], "/admin/ping", 200),
            (p["wrenq"], "/admin/ping", 200), (p["fts"], "/api/ping", 200),
            (p["capi"], "/b/", 200), (p["capi"], "/a%20b%2Fc/", 200), (p["capi"], "/nope/", 404),
            # Each path only where its service listens.
            (p["fts"], "/admin/ping", 404), (p["wrenq"], "/whoami", 404), (p["capi"], "/api/ping", 404),
        ]
        for port, path, status in cases:
            self.assertEqual(self.fetch(port, path)[0], status, (port, path))
        self.assertEqual(json.loads(self.fetch(p["mgmt"], "/whoami")[1])["id"], "admin")
        hits = self.get("/_sim/health/hits")
        self.assertEqual((hits["mgmt"], hits["query"], hits["views"]), ([0, 2], [0, 1], [0, 3]))

        # With a query listener of its own, "/admin/ping" moves there.
        self.post("/_sim/nodes/set", {"own_query_port": True})
        p = self.ports(1)
        self.assertEqual(self.fetch(p["qerva"], "/admin/ping")[0], 200)
        self.assertEqual(self.fetch(p["mgmt"], "/admin/ping")[0], 404)

    def test_scripted_statuses_bodies_and_credentials(self):
        p0, p1 = self.ports(0), self.ports(1)
        self.post("/_sim/health/set", {"node": 1, "service": "search", "status": 503, "body": "warming up"})
        self.assertEqual(self.fetch(p1["fts"], "/api/ping"), (503, b"warming up"))
        self.assertEqual(self.fetch(p0["fts"], "/api/ping")[0], 200)
        self.post("/_sim/health/set", {"service": "views", "status": 500})
        self.assertEqual(self.fetch(p0["capi"], "/b/")[0], 500)
        self.post("/_sim/health/set", {"status": None})
        self.assertEqual(self.fetch(p1["fts"], "/api/ping")[0], 200)
        self.assertEqual(self.http("POST", "/_sim/health/set", {"service": "eventing"})[0], 400)

        try:
            self.post("/_sim/cluster", {"auth": ["admin", "pw"]})
            self.assertEqual(self.fetch(p0["mgmt"], "/whoami")[0], 401)
            self.assertEqual(self.fetch(p0["mgmt"], "/whoami", ("admin", "wrong"))[0], 401)
            status, body = self.fetch(p0["mgmt"], "/whoami", ("admin", "pw"))
            self.assertEqual((status, json.loads(body)["id"]), (200, "admin"))
        finally:
            self.post("/_sim/cluster", {"auth": None})

    def test_scripted_reply_waits_before_it_answers(self):
        self.post("/_sim/script", {"method": "POST", "path": "/slow", "replies": [{"status": 200, "delay": 1}]})
        conn = http.client.HTTPConnection("127.0.0.1", self.mgmt[0], timeout=0.05)
        try:
            conn.request("POST", "/slow", body=b"x")
            with self.assertRaises(TimeoutError):
                conn.getresponse()
        finally:
            conn.close()
        self.assertEqual(self.fetch(self.mgmt[0], "/whoami")[0], 200)  # other requests go on meanwhile
