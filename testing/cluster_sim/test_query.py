"""Tests of the query and analytics services at "/query/service" on their listeners, over raw
sockets where the framing of the body matters.

Run: /usr/bin/python3 -m unittest cluster_sim.test_query (from testing/).
"""
import json
import socket
import struct

from cluster_sim.test_configstream import Stream
from kv_sim.test_kv_sim import GET_CONFIG, SimTestCase

NOTIFY_BRIEF = 0x1f


def exchange(port, body, headers=(), path="/query/service", method="POST"):
    """Sends body to path and reads until the server closes or the response ends:
    (status, headers, body as it came, complete?). A chunked body is returned undecoded."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" % (method, path)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    sock.sendall(("%sContent-Length: %d\r\n\r\n" % (head, len(data))).encode() + data)
    raw = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        raw += piece
    sock.close()
    top, _, rest = raw.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    got = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    if got.get("transfer-encoding") == "chunked":
        complete = rest.endswith(b"0\r\n\r\n")
    else:
        complete = len(rest) == int(got.get("content-length", len(rest)))
    return int(lines[0].split()[1]), got, rest, complete


def dechunk(raw):
    out = []
    while raw:
        size, _, raw = raw.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            break
        out.append(raw[:n])
        raw = raw[n + 2:]
    return out


class QueryTest(SimTestCase):
    NODES = 2

    def setUp(self):
        super().setUp()
        self.post("/_sim/nodes/set", {"own_query_port": True})
        services = self.get("/pools/default/nodeServices")["nodesExt"]
        self.qerva = [n["services"]["qerva"] for n in services]
        self.wrenq = [n["services"]["wrenq"] for n in services]

    def query(self, body, node=0, **kw):
        status, _, raw, complete = exchange(self.qerva[node], body, **kw)
        self.assertTrue(complete)
        return status, json.loads(raw)

    def script(self, doc):
        self.post("/_sim/query/script", doc)

    def test_scripted_rows_and_errors_and_the_record(self):
        body = b'{"statement":"SELECT x","client_context_id":"c1","args":[9223372036854775807,1.10]}'
        self.script({"statement": "SELECT x", "replies": [
            {"results": [{"a": 1}, "b"], "errors": [{"code": 5000, "msg": "late", "reason": {}, "retry": False}]},
            {"status": 500, "errors": [{"code": 12009, "msg": "CAS mismatch", "retry": True}],
             "omit": ["results"]},
            {"results_raw": ["9223372036854775807", "1.10"], "pretty": True},
        ]})
        status, doc = self.query(body)
        self.assertEqual(status, 200)
        self.assertEqual((doc["clientContextID"], doc["results"], doc["status"]), ("c1", [{"a": 1}, "b"], "errors"))
        self.assertEqual(doc["errors"][0]["code"], 5000)
        status, doc = self.query(body, node=1)
        self.assertEqual((status, doc["errors"][0]["msg"], "results" in doc), (500, "CAS mismatch", False))
        _, _, raw, _ = exchange(self.qerva[0], body)
        self.assertIn(b"\n        9223372036854775807,\n        1.10\n    ]", raw)
        # The script is used up; other statements and unscripted ones get no rows; a body that is
        # not a JSON object is refused.
        self.assertEqual(self.query(body)[1]["results"], [])
        self.assertEqual(self.query({"statement": "SELECT y"})[1]["status"], "success")
        self.assertEqual(self.query(b"[1]")[0], 400)

        rec = self.get("/_sim/query/requests")
        self.assertEqual([(r["service"], r["node"], r["status"]) for r in rec[:3]],
                         [("query", 0, 200), ("query", 1, 500), ("query", 0, 200)])
        self.assertEqual(rec[0]["body"], body.decode())  # byte for byte: the big integer and 1.10 as sent
        self.assertEqual((rec[0]["statement"], rec[0]["kind"]), ("SELECT x", "statement"))
        self.assertEqual(rec[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(rec[-1]["statement"], None)
        # The management port no longer serves the query service once it has its own listener.
        self.assertEqual(exchange(self.mgmt[0], {"statement": "SELECT 1"})[0], 404)

    def test_chunked_cut_and_whole_bodies(self):
        rows = [{"n": i, "pad": "x" * 20} for i in range(3)]
        self.script({"statement": "S", "keep": True, "replies": [
            {"results": rows, "chunked": True},
            {"results": rows, "chunked": True, "cut_row": 1},
            {"results": rows, "cut_row": 2},
            {"results": rows, "cut_byte": 10, "chunked": True},
            {"body": "[1]"},
        ]})
        status, headers, raw, complete = exchange(self.qerva[0], {"statement": "S"})
        pieces = dechunk(raw)
        self.assertEqual((status, headers["transfer-encoding"], complete, len(pieces)), (200, "chunked", True, 5))
        self.assertEqual(json.loads(b"".join(pieces))["results"], rows)
        # Cut in the middle of the second row: the first row whole, then half of it, no last chunk.
        _, _, raw, complete = exchange(self.qerva[0], {"statement": "S"})
        text = b"".join(dechunk(raw))
        self.assertFalse(complete)
        self.assertIn(json.dumps(rows[0], separators=(",", ":")).encode(), text)
        self.assertTrue(text.endswith(b',{"n":1,"pad":"xxx'), text)
        # With a length: declared whole, cut inside the third row.
        _, headers, raw, complete = exchange(self.qerva[0], {"statement": "S"})
        self.assertFalse(complete)
        self.assertTrue(raw.endswith(b',{"n":2,"pad":"xxx'), raw)
        self.assertEqual(b"".join(dechunk(exchange(self.qerva[0], {"statement": "S"})[2])), b'{"requestI')
        # A whole body of the test's own, kept for every later request of the statement.
        for _ in range(2):
            self.assertEqual(exchange(self.qerva[0], {"statement": "S"})[2], b"[1]")
        for bad in ({"cut_row": 0}, {"results": [1], "omit": ["results"], "cut_row": 0}, {"rows": []}):
            self.assertEqual(self.http("POST", "/_sim/query/script", {"replies": [bad]})[0], 400, bad)
        self.assertEqual(self.http("POST", "/_sim/query/script", {"service": "analytics", "phase": "prepare",
                                                              "replies": [{}]})[0], 400)

    def test_prepare_with_and_without_auto_execute_and_a_name_gone_bad(self):
        self.script({"statement": "SELECT a", "keep": True, "replies": [{"results": [1, 2]}]})
        # The old way: PREPARE gives one row, then the name (and plan) executes the statement.
        status, doc = self.query({"statement": "PREPARE SELECT a", "query_context": "default:b.s"})
        (row,) = doc["results"]
        self.assertEqual((status, sorted(row), row["name"], "prepared" in doc),
                         (200, ["encoded_plan", "name"], "p-1", False))
        status, doc = self.query({"prepared": "p-1", "encoded_plan": row["encoded_plan"]})
        self.assertEqual((status, doc["results"]), (200, [1, 2]))
        # Enhanced: prepared and executed at once, the name before the rows.
        _, _, raw, _ = exchange(self.qerva[1], {"statement": "prepare SELECT a", "auto_execute": True})
        self.assertLess(raw.index(b'"prepared":"p-2"'), raw.index(b'"results":[1,2]'))
        # A name gone bad answers 4050 once and is forgotten; other names go on.
        self.assertEqual(self.post("/_sim/query/stale", {"name": "p-2"}), {"names": ["p-2"]})
        status, doc = self.query({"prepared": "p-2"})
        self.assertEqual((status, doc["errors"][0]["code"], doc["errors"][0]["retry"]), (500, 4050, False))
        self.assertEqual(self.query({"prepared": "p-2"})[1]["errors"][0]["code"], 4040)
        self.assertEqual(self.query({"prepared": "p-1"})[1]["results"], [1, 2])
        prepared = self.get("/_sim/query/prepared")
        self.assertEqual([(p["name"], p["query_context"], p["runs"]) for p in prepared], [("p-1", "default:b.s", 2)])
        rec = self.get("/_sim/query/requests")
        self.assertEqual([(r["kind"], r["statement"], r["prepared"], r["status"]) for r in rec], [
            ("prepare", "SELECT a", "p-1", 200), ("execute_prepared", "SELECT a", "p-1", 200),
            ("prepare_execute", "SELECT a", "p-2", 200), ("execute_prepared", "SELECT a", "p-2", 500),
            ("execute_prepared", None, "p-2", 404), ("execute_prepared", "SELECT a", "p-1", 200)])

    def test_scripts_of_the_preparation_and_of_a_prepared_execution(self):
        self.script({"statement": "SELECT b", "phase": "prepare", "replies": [{"results": []}]})
        self.script({"statement": "SELECT b", "replies": [
            {"status": 500, "errors": [{"code": 4300, "msg": "index exists"}], "omit": ["results"]},
            {"results": ["r"], "prepared": None}]})
        # The scripted preparation answers as it stands: no row, no errors, nothing prepared.
        status, doc = self.query({"statement": "PREPARE SELECT b"})
        self.assertEqual((status, doc["results"], "errors" in doc), (200, [], False))
        self.assertEqual(self.get("/_sim/query/prepared"), [])
        # An execution's script answers the execution of a PREPARE with auto_execute and the
        # executions by name; the name is kept whatever they answer.
        status, doc = self.query({"statement": "PREPARE SELECT b", "auto_execute": True})
        self.assertEqual((status, doc["errors"][0]["code"], doc["prepared"]), (500, 4300, "p-1"))
        status, doc = self.query({"prepared": "p-1"})
        self.assertEqual((status, doc["results"], "prepared" in doc), (200, ["r"], False))

    def test_analytics_on_its_listener_with_its_own_scripts(self):
        self.script({"service": "analytics", "statement": "SELECT 1", "replies": [
            {"status": 503, "errors": [{"code": 23000, "msg": "busy", "retriable": True}], "omit": ["results"]},
            {"results": [{"x": 1}]}]})
        body = {"statement": "SELECT 1", "timeout": "1m30s", "readonly": True}
        status, _, raw, _ = exchange(self.wrenq[1], body, headers=[("Analytics-Priority", "0")])
        self.assertEqual((status, json.loads(raw)["errors"][0]["code"]), (503, 23000))
        # The query service does not take the analytics script, nor PREPARE on analytics.
        self.assertEqual(self.query(body)[1]["results"], [])
        status, _, raw, _ = exchange(self.wrenq[0], body, headers=[("Analytics-Priority", "-1")])
        doc = json.loads(raw)
        self.assertEqual((status, doc["results"], doc["plans"]), (200, [{"x": 1}], {}))
        self.assertEqual(json.loads(exchange(self.wrenq[0], {"statement": "PREPARE x"})[2])["results"], [])
        rec = self.get("/_sim/query/requests")
        self.assertEqual([(r["service"], r["node"], r["priority"], r["timeout"], r["kind"]) for r in rec], [
            ("analytics", 1, "0", "1m30s", "statement"), ("query", 0, None, "1m30s", "statement"),
            ("analytics", 0, "-1", "1m30s", "statement"), ("analytics", 0, None, None, "statement")])
        self.assertEqual(self.post("/_sim/query/await", {"requests": 3, "service": "analytics"}), {"requests": 3})
        self.assertEqual(self.http("POST", "/_sim/query/await", {"requests": 5, "timeout": 0.1}),
                         (408, {"requests": 4}))

    def test_query_on_the_management_port_while_it_has_no_listener(self):
        self.post("/_sim/nodes/set", {"own_query_port": False})
        services = self.get("/pools/default/nodeServices")["nodesExt"][1]["services"]
        self.assertEqual(services["qerva"], self.mgmt[1])
        status, _, raw, _ = exchange(self.mgmt[1], {"statement": "SELECT 1"})
        self.assertEqual((status, json.loads(raw)["status"]), (200, "success"))
        self.assertEqual(self.get("/_sim/query/requests")[0]["node"], 1)


class CapabilitiesTest(SimTestCase):
    NODES = 2

    def caps(self, client):
        reply = client.call(GET_CONFIG)
        self.assertEqual(reply["status"], 0)
        doc = json.loads(reply["value"])
        return doc["rev"], doc["clusterCapabilitiesVer"], doc["clusterCapabilities"]

    def test_the_configurations_carry_the_query_capabilities_the_test_asks_for(self):
        bucket, cluster_level = self.bucket_client(NOTIFY_BRIEF), self.client(1)
        cluster_level.hello(NOTIFY_BRIEF)
        rev = self.caps(bucket)[0]
        self.assertEqual(self.caps(bucket)[1:], ([1, 0], {"qerva": ["enhancedPreparedStatements"]}))
        self.post("/_sim/kv/set", {"cluster_capabilities": {"qerva": [], "n1ql": ["x"]}})
        out = self.post("/_sim/query/set", {"capabilities": ["enhancedPreparedStatements", "readFromReplica"]})
        self.assertEqual((out["rev"], len(out["notified"])), (rev + 1, 2))
        for c in (bucket, cluster_level):
            n = c.read()
            self.assertEqual((n["magic"], n["opcode"], struct.unpack(">qq", n["extras"])), (0x82, 0x01, (0, rev + 1)))
            # Only the "qerva" entry changes; the revision is newer, so clients take it.
            self.assertEqual(self.caps(c), (rev + 1, [1, 0], {
                "qerva": ["enhancedPreparedStatements", "readFromReplica"], "n1ql": ["x"]}))
        # The cluster manager's configuration stream gives the same document.
        s = Stream(self.mgmt[1], "/pools/default/bs/b")
        try:
            self.assertEqual(json.loads(s.chunk())["clusterCapabilities"]["qerva"][1], "readFromReplica")
        finally:
            s.close()
        self.assertEqual(self.post("/_sim/query/set", {"capabilities": [], "notify": False})["notified"], [])
        self.assertEqual(self.caps(bucket)[2]["qerva"], [])
        self.assertEqual(self.http("POST", "/_sim/query/set", {"capabilities": "readFromReplica"})[0], 400)
        self.post("/_sim/reset", {})
        self.assertEqual(self.caps(cluster_level)[2], {"qerva": ["enhancedPreparedStatements"]})
