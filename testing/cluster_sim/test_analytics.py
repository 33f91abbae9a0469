"""Tests of the analytics service's link and pending-mutation endpoints on the analytics listeners.

Run: /usr/bin/python3 -m unittest cluster_sim.test_analytics (from testing/).
"""
import http.client
import json

from kv_sim.test_kv_sim import SimTestCase

FORM = "application/x-www-form-urlencoded"


class AnalyticsLinksTest(SimTestCase):
    NODES = 1

    def setUp(self):
        super().setUp()
        self.wrenq = self.get("/pools/default/nodeServices")["nodesExt"][0]["services"]["wrenq"]

    def call(self, method, path, form=""):
        conn = http.client.HTTPConnection("127.0.0.1", self.wrenq, timeout=10)
        conn.request(method, path, body=form.encode(), headers={"Content-Type": FORM})
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        try:
            return resp.status, json.loads(body or b"null")
        except ValueError:
            return resp.status, body.decode()

    def test_links_kept_listed_without_secrets_and_refused_by_code(self):
        s3 = "accessKeyId=k&dataverse=d&name=l&region=eu&secretAccessKey=s%2Bx&type=s3"
        self.assertEqual(self.call("POST", "/analytics/link", s3)[0], 200)
        status, doc = self.call("POST", "/analytics/link", s3)
        self.assertEqual((status, doc["errors"][0]["code"]), (409, 24055))
        remote = "encryption=none&hostname=h%3A8091&password=pw&type=orvelle&username=u"
        self.assertEqual(self.call("POST", "/analytics/link/a%2Fb/r", remote)[0], 200)
        self.assertEqual(self.call("PUT", "/analytics/link/a%2Fb/r", remote + "&clientKey=ck")[0], 200)
        self.assertEqual(self.call("PUT", "/analytics/link/a%2Fb/none", remote)[1]["errors"][0]["code"], 24006)
        self.post("/_sim/analytics/put", {"listed": [{"type": "kafka", "name": "x"}]})

        status, listed = self.call("GET", "/analytics/link")
        self.assertEqual(status, 200)
        self.assertEqual(listed, [
            {"scope": "a/b", "name": "r", "encryption": "none", "activeHostname": "h:8091", "type": "orvelle",
             "username": "u"},
            {"dataverse": "d", "name": "l", "accessKeyId": "k", "region": "eu", "type": "s3"},
            {"type": "kafka", "name": "x"}])
        self.assertEqual(len(self.call("GET", "/analytics/link?dataverse=d&name=l&type=s3")[1]), 2)
        self.assertEqual(self.call("GET", "/analytics/link/a%2Fb?type=orvelle")[1][0]["name"], "r")
        kept = self.get("/_sim/analytics/links")
        self.assertEqual([k["form"].get("secretAccessKey") or k["form"]["clientKey"] for k in kept], ["ck", "s+x"])

        self.assertEqual(self.call("DELETE", "/analytics/link", "dataverse=d&name=l")[0], 200)
        self.assertEqual(self.call("DELETE", "/analytics/link", "dataverse=d&name=l")[0], 404)
        self.assertEqual(self.call("DELETE", "/analytics/link/a%2Fb/r")[0], 200)
        rec = self.get("/_sim/analytics/requests")
        self.assertEqual([(r["method"], r["status"]) for r in rec[:3]], [("POST", 200), ("POST", 409), ("POST", 200)])
        self.assertEqual((rec[2]["names"], rec[2]["content_type"], rec[2]["form"][1]), (
            ["a/b", "r"], FORM, ["hostname", "h:8091"]))
        self.assertEqual(rec[6]["params"], {"dataverse": "d", "name": "l", "type": "s3"})

    def test_scripted_replies_and_pending_mutations(self):
        self.post("/_sim/analytics/script", {"method": "POST", "replies": [{"status": 500, "body": "boom 24034"}]})
        self.assertEqual(self.call("POST", "/analytics/link", "x=1"), (500, "boom 24034"))
        self.assertEqual(self.call("POST", "/analytics/link", "dataverse=d&name=l")[0], 400)  # no type
        self.assertEqual(self.call("GET", "/analytics/node/agg/stats/remaining"), (200, {}))
        self.post("/_sim/analytics/put", {"pending": {"d": {"ds": 3}}})
        self.assertEqual(self.call("GET", "/analytics/node/agg/stats/remaining"), (200, {"d": {"ds": 3}}))
        self.assertEqual(self.call("GET", "/analytics/link/a/b/c")[0], 404)  # not a link path
        self.assertEqual(self.post("/_sim/analytics/await", {"requests": 4}), {"requests": 4})
        self.assertEqual(self.http("POST", "/_sim/analytics/script", {"replies": []})[0], 400)
