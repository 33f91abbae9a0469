"""The farlight test server, through stubs generated from the same .proto tree, over TLS.

Run: /usr/bin/python3 -m unittest farlight_sim.test_farlight_sim (from testing/).
"""
import base64
import json
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

import grpc

from farlight_sim import protos

HERE = Path(__file__).resolve().parent
MAKE_CERTS = HERE.parent.parent / "toolshed" / "http" / "tls" / "testdata" / "make_certs.sh"
KV_GET = "/orvelle.kv.v1.KvService/Get"
QUERY = "/orvelle.query.v1.QueryService/Query"
WATCH = "/orvelle.routing.v1.RoutingService/WatchRouting"
AUTH = [("authorization", "Basic " + base64.b64encode(b"u:p").decode())]


class FarlightSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Path(tempfile.mkdtemp(prefix="tw-fsim-test-"))
        subprocess.run(["bash", str(MAKE_CERTS), str(cls.certs)], check=True)
        cls.proc = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "main.py"), "--cert", str(cls.certs / "server.pem"),
             "--key", str(cls.certs / "server.key"), "--user", "u", "--password", "p"],
            stdout=subprocess.PIPE)
        cls.port, cls.control = (int(p) for p in cls.proc.stdout.readline().split())
        cls.proto = protos.load()
        cls.kv_pb2, kv_grpc = cls.proto.module("orvelle/kv/v1/kv.proto")
        cls.query_pb2, query_grpc = cls.proto.module("orvelle/query/v1/query.proto")
        cls.routing_pb2, routing_grpc = cls.proto.module("orvelle/routing/v1/routing.proto")
        cls.rpc_pb2 = cls.proto.module("google/rpc/status.proto")[0]
        cls.details_pb2 = cls.proto.module("google/rpc/error_details.proto")[0]
        cls.stubs = (kv_grpc.KvServiceStub, query_grpc.QueryServiceStub, routing_grpc.RoutingServiceStub)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stdout.close()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.sim("POST", "/_sim/clear", {})
        self.channel = self.open_channel()
        self.kv, self.query, self.routing = (stub(self.channel) for stub in self.stubs)

    def tearDown(self):
        self.channel.close()

    def open_channel(self):
        creds = grpc.ssl_channel_credentials(root_certificates=(self.certs / "ca.pem").read_bytes())
        return grpc.secure_channel(f"127.0.0.1:{self.port}", creds,
                                   options=[("grpc.max_receive_message_length", -1)])

    def sim(self, method, path, doc=None):
        data = json.dumps(doc).encode() if doc is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def calls(self, path=None):
        return self.sim("GET", "/_sim/calls" + (f"?path={path}" if path else ""))[1]

    def test_unary_call_is_recorded_with_presence_and_raw_bytes(self):
        req = self.kv_pb2.GetRequest(bucket_name="b", key="k", compression=0)
        reply, call = self.kv.Get.with_call(req, metadata=AUTH, timeout=10)
        self.assertEqual(reply, self.kv_pb2.GetResponse())
        [rec] = self.calls()
        self.assertEqual(rec["path"], KV_GET)
        # The peer is the client's end of this connection: an address and an ephemeral port.
        host, port = rec["peer"].rsplit(":", 1)
        self.assertEqual(host, "127.0.0.1")
        self.assertGreater(int(port), 0)
        self.assertIn(AUTH[0], [tuple(m) for m in rec["metadata"]])
        # An optional field set to its zero value is there; a plain one left empty is not.
        self.assertEqual(rec["request"], {"bucket_name": "b", "key": "k",
                                          "compression": self.kv_pb2.CompressionEnabled.Name(0)})
        self.assertEqual(base64.b64decode(rec["request_b64"]), req.SerializeToString())
        self.assertEqual((rec["status"], rec["authorized"], rec["sent"]), ("OK", True, 1))

    def test_unknown_call_is_recorded_and_unimplemented(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.channel.unary_unary("/orvelle.kv.v1.KvService/Nope")(b"\x01\x02", metadata=AUTH, timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        [rec] = self.calls()
        self.assertEqual((rec["path"], rec["request"], rec["request_b64"], rec["status"]),
                         ("/orvelle.kv.v1.KvService/Nope", None, "AQI=", "UNIMPLEMENTED"))

    def test_missing_or_wrong_credentials_are_refused(self):
        for metadata in ([], [("authorization", "Basic " + base64.b64encode(b"u:x").decode())], AUTH * 2):
            with self.assertRaises(grpc.RpcError) as e:
                self.kv.Get(self.kv_pb2.GetRequest(), metadata=metadata, timeout=10)
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNAUTHENTICATED, metadata)
        self.assertEqual([(c["authorized"], c["status"]) for c in self.calls()], [(False, "UNAUTHENTICATED")] * 3)
        # A refusal uses no script.
        self.sim("POST", "/_sim/script", {"path": KV_GET, "replies": [{"status": {"code": "NOT_FOUND"}}]})
        with self.assertRaises(grpc.RpcError):
            self.kv.Get(self.kv_pb2.GetRequest(), timeout=10)
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND)

    def test_scripted_status_carries_its_detail_in_the_trailer(self):
        details = [
            ({"@type": "google.rpc.ResourceInfo", "resource_type": "document", "resource_name": "k"},
             self.details_pb2.ResourceInfo(resource_type="document", resource_name="k")),
            ({"@type": "type.googleapis.com/google.rpc.PreconditionFailure", "violations": [{"type": "LOCKED"}]},
             self.details_pb2.PreconditionFailure(violations=[{"type": "LOCKED"}])),
            ({"@type": "google.rpc.ErrorInfo", "reason": "CAS_MISMATCH", "domain": "d"},
             self.details_pb2.ErrorInfo(reason="CAS_MISMATCH", domain="d")),
        ]
        status, _ = self.sim("POST", "/_sim/script", {"path": KV_GET, "replies": [
            {"status": {"code": "ABORTED", "message": "m", "details": [d]}} for d, _ in details]})
        self.assertEqual(status, 200)
        for _, want in details:
            with self.assertRaises(grpc.RpcError) as e:
                self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=10)
            self.assertEqual((e.exception.code(), e.exception.details()), (grpc.StatusCode.ABORTED, "m"))
            [raw] = [v for k, v in e.exception.trailing_metadata() if k == "grpc-status-details-bin"]
            st = self.rpc_pb2.Status.FromString(raw)
            self.assertEqual((st.code, st.message), (grpc.StatusCode.ABORTED.value[0], "m"))
            got = type(want)()
            self.assertTrue(st.details[0].Unpack(got))
            self.assertEqual(got, want)
        # The script is used up: the default answers again.
        self.assertEqual(self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=10), self.kv_pb2.GetResponse())

    def test_bad_scripts_are_refused(self):
        for doc in ({"path": "/nope/X", "replies": [{}]},
                    {"path": KV_GET, "replies": [{"status": {"code": "NOPE"}}]},
                    {"path": KV_GET, "replies": [{"messages": [{"no_such_field": 1}]}]},
                    {"path": KV_GET, "replies": [{"status": {"code": 5, "details": [{"@type": "x.Y"}]}}]}):
            status, _ = self.sim("POST", "/_sim/script", doc)
            self.assertEqual(status, 400, doc)

    def test_stream_script_with_delays_then_status(self):
        self.sim("POST", "/_sim/script", {"path": QUERY, "replies": [{
            "messages": [{"rows": [base64.b64encode(b"1").decode()]}, {"rows": [base64.b64encode(b"2").decode()]}],
            "delay_first": 0.3, "delay": 0.3, "status": {"code": "UNAVAILABLE", "message": "gone"}}]})
        start = time.monotonic()
        stream = self.query.Query(self.query_pb2.QueryRequest(statement="SELECT 1"), metadata=AUTH, timeout=10)
        rows, times = [], []
        with self.assertRaises(grpc.RpcError) as e:
            for msg in stream:
                rows.extend(msg.rows)
                times.append(time.monotonic() - start)
        self.assertEqual((e.exception.code(), e.exception.details()), (grpc.StatusCode.UNAVAILABLE, "gone"))
        self.assertEqual(rows, [b"1", b"2"])
        # From the start, not between arrivals: a late first arrival shortens the gap that follows.
        self.assertGreaterEqual(times[0], 0.3)
        self.assertGreaterEqual(times[1], 0.6)
        [rec] = self.calls(QUERY)
        self.assertEqual((rec["sent"], rec["status"]), (2, "UNAVAILABLE"))
        # Unscripted, a query answers one message with only its metadata.
        [msg] = self.query.Query(self.query_pb2.QueryRequest(statement="SELECT 1", client_context_id="cc"),
                                 metadata=AUTH, timeout=10)
        self.assertEqual(list(msg.rows), [])
        self.assertEqual((msg.meta_data.client_context_id, msg.meta_data.status),
                         ("cc", self.query_pb2.QueryResponse.MetaData.STATUS_SUCCESS))
        self.assertTrue(msg.meta_data.request_id)
        self.assertTrue(msg.meta_data.HasField("metrics"))

    def test_unscripted_search_answers_only_its_metadata(self):
        search_pb2, search_grpc = self.proto.module("orvelle/search/v1/search.proto")
        stub = search_grpc.SearchServiceStub(self.channel)
        [msg] = stub.SearchQuery(search_pb2.SearchQueryRequest(index_name="i"), metadata=AUTH, timeout=10)
        self.assertEqual((list(msg.hits), dict(msg.facets)), ([], {}))
        self.assertTrue(msg.HasField("meta_data") and msg.meta_data.HasField("metrics"))
        [rec] = self.calls("/orvelle.search.v1.SearchService/SearchQuery")
        self.assertEqual((rec["sent"], rec["status"]), (1, "OK"))

    def test_no_answer_lasts_until_the_call_is_cancelled(self):
        self.sim("POST", "/_sim/script", {"path": KV_GET, "replies": [{"hang": True}]})
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=0.5)
        self.assertEqual(e.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        status, counts = self.sim("POST", "/_sim/await", {"path": KV_GET, "ended": 1})
        self.assertEqual(status, 200, counts)
        self.assertEqual(self.calls()[0]["status"], "CANCELLED")

    def test_large_reply(self):
        size = 26 * 1024 * 1024
        fill = {"_fill": {"field": "content_uncompressed", "size": size}}
        self.sim("POST", "/_sim/script", {"path": KV_GET, "replies": [{"messages": [fill]}]})
        reply = self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=30)
        self.assertEqual(len(reply.content_uncompressed), size)

    def test_routing_streams_the_latest_update_then_pushed_ones(self):
        stream = self.routing.WatchRouting(self.routing_pb2.WatchRoutingRequest(bucket_name="b"), metadata=AUTH,
                                           timeout=10)
        first = next(stream)
        self.assertEqual(list(first.revision), [1])
        self.assertEqual(first.endpoints[0].address, f"127.0.0.1:{self.port}")
        self.assertEqual(first.vbucket_data_routing.num_vbuckets, 1024)
        update = {"revision": [2, 1], "endpoints": [{"id": "n1"}, {"id": "n2", "server_group": "g"}]}
        # An update for the streams without a bucket does not reach this one.
        self.assertEqual(self.sim("POST", "/_sim/routing/update", {"update": {"revision": [9]}})[1], {"streams": 0})
        self.assertEqual(self.sim("POST", "/_sim/routing/update", {"bucket": "b", "update": update})[1], {"streams": 1})
        second = next(stream)
        self.assertEqual((list(second.revision), [e.id for e in second.endpoints]), ([2, 1], ["n1", "n2"]))
        self.sim("POST", "/_sim/routing/end", {"bucket": "b", "status": {"code": "UNAVAILABLE"}})
        with self.assertRaises(grpc.RpcError) as e:
            next(stream)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        # A new stream starts from the latest update of its key.
        again = self.routing.WatchRouting(self.routing_pb2.WatchRoutingRequest(bucket_name="b"), metadata=AUTH,
                                          timeout=10)
        self.assertEqual(list(next(again).revision), [2, 1])
        again.cancel()
        self.assertEqual(self.sim("POST", "/_sim/await", {"path": WATCH, "active": 0})[0], 200)

    def test_listening_switch_keeps_the_port(self):
        self.assertEqual(self.sim("POST", "/_sim/listen", {"listening": False})[1], {"listening": False})
        try:
            with self.assertRaises(grpc.RpcError) as e:
                self.kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=5)
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        finally:
            self.assertEqual(self.sim("POST", "/_sim/listen", {"listening": True})[1], {"listening": True})
        channel = self.open_channel()
        try:
            kv = self.stubs[0](channel)
            self.assertEqual(kv.Get(self.kv_pb2.GetRequest(), metadata=AUTH, timeout=10), self.kv_pb2.GetResponse())
        finally:
            channel.close()


if __name__ == "__main__":
    unittest.main()
