"""Tests of the eventing function API: functions kept apart by bucket and scope, the states and
the refusals by code, and the backup endpoint on the same listener left as it was.

Run: /usr/bin/python3 -m unittest cluster_sim.test_eventing (from testing/).
"""
import json
import urllib.error
import urllib.request

from kv_sim.test_kv_sim import SimTestCase


class EventingTest(SimTestCase):
    NODES = 1

    def eventing_port(self):
        pools = json.loads(self.send_mgmt("GET", "/pools/default/nodeServices")[1])
        return pools["nodesExt"][0]["services"]["eventingAdminPort"]

    def send_mgmt(self, method, path):
        return self.send(self.mgmt[0], method, path)

    def send(self, port, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_states_and_refusals(self):
        port = self.eventing_port()
        fn = "/api/v1/functions/f%201"
        scoped = "?bucket=b&scope=s"
        self.assertEqual(self.send(port, "POST", fn, b'{"appname":"f 1","appcode":"x"}')[0], 200)
        self.assertEqual(self.send(port, "POST", fn + scoped, b'{"appname":"f 1","appcode":"y"}')[0], 200)
        listed = json.loads(self.send(port, "GET", "/api/v1/functions")[1])
        self.assertEqual([(f["appcode"], f["function_scope"]) for f in listed],
                         [("x", {"bucket": "*", "scope": "*"}), ("y", {"bucket": "b", "scope": "s"})])

        def code(method, path):
            status, body = self.send(port, method, path)
            return status, json.loads(body).get("name")

        self.assertEqual(code("POST", fn + "/undeploy"), (400, "ERR_APP_NOT_DEPLOYED"))
        self.assertEqual(code("POST", fn + "/resume"), (400, "ERR_APP_NOT_DEPLOYED"))
        self.assertEqual(code("POST", fn + "/deploy"), (200, None))
        self.assertEqual(code("POST", fn + "/resume"), (400, "ERR_APP_NOT_DEPLOYED"))
        self.assertEqual(code("DELETE", fn), (400, "ERR_APP_NOT_UNDEPLOYED"))
        self.assertEqual(code("POST", fn + "/pause"), (200, None))
        status = json.loads(self.send(port, "GET", "/api/v1/status")[1])
        self.assertEqual(status["num_eventing_nodes"], 1)
        self.assertEqual([(a["name"], a["composite_status"], a["function_scope"]["bucket"]) for a in status["apps"]],
                         [("f 1", "paused", "*"), ("f 1", "undeployed", "b")])
        self.assertEqual(code("POST", fn + "/undeploy"), (200, None))
        self.assertEqual(code("DELETE", fn), (200, None))
        self.assertEqual(code("GET", fn), (404, "ERR_APP_NOT_FOUND_TS"))
        self.assertEqual(code("GET", fn + scoped)[0], 200)
        # The backup endpoint of the same listener is still services.py's.
        self.assertEqual(self.send(port, "GET", "/api/v1/backup")[0], 200)
