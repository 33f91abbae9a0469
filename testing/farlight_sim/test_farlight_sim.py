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
        # No bucket named: not a document call, so the store stays out of it.
        req = self.kv_pb2.GetRequest(scope_name="s", key="k", compression=0)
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
        self.assertEqual(rec["request"], {"scope_name": "s", "key": "k",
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


    # ---- The key-value service's document store.

    DOC = {"bucket_name": "b", "scope_name": "s", "collection_name": "c"}

    def kv_call(self, name, **fields):
        """(response, None) or (None, (code, first detail as (type name, message))) of a KvService call."""
        req = getattr(self.kv_pb2, name + "Request")(**self.DOC, **fields)
        try:
            return getattr(self.kv, name)(req, metadata=AUTH, timeout=10), None
        except grpc.RpcError as e:
            raw = [v for k, v in e.trailing_metadata() or () if k == "grpc-status-details-bin"]
            return None, (e.code(), self.first_detail(self.rpc_pb2.Status.FromString(raw[0]) if raw else None))

    def first_detail(self, st):
        if st is None or not st.details:
            return None
        d = self.details_pb2
        for cls in (d.ResourceInfo, d.PreconditionFailure, d.ErrorInfo):
            msg = cls()
            if st.details[0].Unpack(msg):
                return type(msg).__name__, msg

    def ok(self, name, **fields):
        resp, err = self.kv_call(name, **fields)
        self.assertIsNone(err, (name, fields))
        return resp

    def fails(self, name, code, kind=None, **fields):
        """The first detail of the expected failure; kind names it as "document", "LOCKED", ..."""
        resp, err = self.kv_call(name, **fields)
        self.assertIsNotNone(err, (name, fields, resp))
        self.assertEqual(err[0], code, (name, fields))
        detail = err[1]
        if kind is not None:
            self.assertIsNotNone(detail, (name, fields))
            label = {"ResourceInfo": lambda m: m.resource_type, "PreconditionFailure": lambda m: m.violations[0].type,
                     "ErrorInfo": lambda m: m.reason}[detail[0]](detail[1])
            self.assertEqual(label, kind, (name, fields))
        return detail

    def test_store_document_calls_with_cas_and_their_failures(self):
        C = grpc.StatusCode
        first = self.ok("Insert", key="k", content_uncompressed=b'{"a":1}', content_flags=7)
        self.assertTrue(first.cas and first.HasField("mutation_token"))
        self.assertEqual(first.mutation_token.bucket_name, "b")
        detail = self.fails("Insert", C.ALREADY_EXISTS, "document", key="k", content_uncompressed=b"2")
        self.assertEqual(detail[1].resource_name, "k")
        got = self.ok("Get", key="k")
        self.assertEqual((got.content_uncompressed, got.content_flags, got.cas, got.HasField("expiry")),
                         (b'{"a":1}', 7, first.cas, False))
        # Another collection of the same bucket is another store.
        other = self.kv_pb2.GetRequest(**{**self.DOC, "collection_name": "other"}, key="k")
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Get(other, metadata=AUTH, timeout=10)
        self.assertEqual(e.exception.code(), C.NOT_FOUND)
        for name, fields, code, kind in [
                ("Replace", {"key": "k", "cas": first.cas + 1, "content_uncompressed": b"3"}, C.ABORTED,
                 "CAS_MISMATCH"),
                ("Replace", {"key": "nope", "content_uncompressed": b"3"}, C.NOT_FOUND, "document"),
                ("Remove", {"key": "k", "cas": 1}, C.ABORTED, "CAS_MISMATCH"),
                ("Append", {"key": "nope", "content": b"x"}, C.NOT_FOUND, "document"),
                ("Touch", {"key": "nope", "expiry_secs": 5}, C.NOT_FOUND, "document"),
                ("Insert", {"key": "z", "content_compressed": b"\xff\xff\xff"}, C.INVALID_ARGUMENT, None)]:
            self.fails(name, code, kind, **fields)
        replaced = self.ok("Replace", key="k", cas=first.cas, content_uncompressed=b'{"a":2}')
        self.assertGreater(replaced.cas, first.cas)
        self.assertEqual(self.ok("Get", key="k").content_flags, 0)
        exists = self.ok("Exists", key="k")
        self.assertEqual((exists.result, exists.cas), (True, replaced.cas))
        self.assertEqual(self.ok("Exists", key="missing"), self.kv_pb2.ExistsResponse())
        self.ok("Append", key="k", content=b"]")
        self.ok("Prepend", key="k", content=b"[")
        self.assertEqual(self.ok("Get", key="k").content_uncompressed, b'[{"a":2}]')
        self.ok("Remove", key="k")
        self.fails("Get", C.NOT_FOUND, "document", key="k")
        self.assertEqual(self.ok("Exists", key="k").result, False)
        # Upsert creates and replaces; Insert works again over the deletion.
        self.ok("Upsert", key="k", content_uncompressed=b"1")
        self.ok("Upsert", key="k", content_uncompressed=b"2")
        self.ok("Remove", key="k")
        self.ok("Insert", key="k", content_uncompressed=b"3")
        self.assertEqual(self.ok("Get", key="k").content_uncompressed, b"3")
        # A request that names no bucket keeps the bare answer.
        self.assertEqual(self.kv.Get(self.kv_pb2.GetRequest(key="k"), metadata=AUTH, timeout=10),
                         self.kv_pb2.GetResponse())

    def test_store_locks_expiry_and_projection(self):
        C = grpc.StatusCode
        self.ok("Upsert", key="k", content_uncompressed=b'{"a":{"b":1},"c":2}')
        locked = self.ok("GetAndLock", key="k", lock_time=10)
        self.assertEqual(self.ok("Get", key="k").cas, (1 << 64) - 1)
        for name, fields in [("Upsert", {"content_uncompressed": b"1"}), ("Remove", {}), ("GetAndLock", {}),
                             ("Touch", {"expiry_secs": 1}), ("Replace", {"cas": locked.cas + 1})]:
            self.fails(name, C.FAILED_PRECONDITION, "LOCKED", key="k", **fields)
        self.fails("Unlock", C.ABORTED, "CAS_MISMATCH", key="k", cas=locked.cas + 1)
        self.ok("Unlock", key="k", cas=locked.cas)
        self.fails("Unlock", C.FAILED_PRECONDITION, "NOT_LOCKED", key="k", cas=locked.cas)
        # A change with the lock's CAS ends the lock.
        again = self.ok("GetAndLock", key="k")
        self.ok("Replace", key="k", cas=again.cas, content_uncompressed=b'{"a":{"b":1},"c":2}')
        self.ok("Upsert", key="k", content_uncompressed=b'{"a":{"b":1},"c":2}')

        before = int(time.time())
        self.ok("Touch", key="k", expiry_secs=100)
        expiry = self.ok("Get", key="k").expiry.seconds
        self.assertTrue(before + 100 <= expiry <= int(time.time()) + 100, expiry)
        self.ok("Upsert", key="k", content_uncompressed=b'{"a":{"b":1},"c":2}', preserve_expiry_on_existing=True)
        self.assertEqual(self.ok("Get", key="k").expiry.seconds, expiry)
        self.ok("Replace", key="k", content_uncompressed=b'{"a":{"b":1},"c":2}')  # expiry unset: kept
        self.assertEqual(self.ok("Get", key="k").expiry.seconds, expiry)
        self.ok("Replace", key="k", content_uncompressed=b'{"a":{"b":1},"c":2}', expiry_secs=0)
        self.assertFalse(self.ok("Get", key="k").HasField("expiry"))
        touched = self.ok("GetAndTouch", key="k", expiry_secs=50)
        self.assertTrue(touched.HasField("expiry"))
        got = self.ok("Get", key="k", project=["a.b", "c", "nope"])
        self.assertEqual(json.loads(got.content_uncompressed), {"a": {"b": 1}, "c": 2})
        # A document whose expiry has passed reads as missing.
        doc = {"bucket": "b", "scope": "s", "collection": "c", "key": "old"}
        self.assertEqual(self.sim("POST", "/_sim/kv/put", {**doc, "value": "1", "expiry": 1000})[0], 200)
        self.fails("Get", C.NOT_FOUND, "document", key="old")

    def test_store_counters(self):
        C = grpc.StatusCode
        self.fails("Increment", C.NOT_FOUND, "document", key="n", delta=1)
        for name, fields, want in [("Increment", {"delta": 1, "initial": 5}, 5), ("Increment", {"delta": 3}, 8),
                                   ("Decrement", {"delta": 10}, 0), ("Decrement", {"delta": 1, "initial": 9}, 0)]:
            self.assertEqual(self.ok(name, key="n", **fields).content, want, (name, fields))
        doc = {"bucket": "b", "scope": "s", "collection": "c", "key": "top"}
        self.sim("POST", "/_sim/kv/put", {**doc, "value": str((1 << 64) - 2)})
        self.assertEqual(self.ok("Increment", key="top", delta=1).content, -1)  # the bits, signed
        self.assertEqual(self.ok("Increment", key="top", delta=2).content, 1)  # wraps
        self.assertEqual(self.ok("Get", key="top").content_uncompressed, b"1")
        self.ok("Upsert", key="text", content_uncompressed=b'"x"')
        self.fails("Increment", C.INVALID_ARGUMENT, None, key="text", delta=1)

    def test_store_compression_both_ways(self):
        import snappy
        value = b"abc" * 1000
        self.ok("Upsert", key="k", content_compressed=snappy.compress(value))
        doc = {"bucket": "b", "scope": "s", "collection": "c", "key": "k"}
        status, stored = self.sim("POST", "/_sim/kv/read", doc)
        self.assertEqual((status, base64.b64decode(stored["value_b64"])), (200, value))
        optional, always = self.kv_pb2.COMPRESSION_ENABLED_OPTIONAL, self.kv_pb2.COMPRESSION_ENABLED_ALWAYS
        for setting, fields, compressed in [(False, {}, False), (False, {"compression": optional}, False),
                                            (False, {"compression": always}, True), (True, {}, False),
                                            (True, {"compression": optional}, True)]:
            self.sim("POST", "/_sim/kv/settings", {"compress": setting})
            got = self.ok("Get", key="k", **fields)
            self.assertEqual(got.WhichOneof("content"), "content_compressed" if compressed else "content_uncompressed",
                             (setting, fields))
            self.assertEqual(snappy.decompress(got.content_compressed) if compressed else got.content_uncompressed,
                             value)
        # Replica copies never are.
        [active, replica] = self.kv.GetAllReplicas(self.kv_pb2.GetAllReplicasRequest(**self.DOC, key="k"),
                                                   metadata=AUTH, timeout=10)
        self.assertEqual((active.content, active.is_replica, replica.content, replica.is_replica),
                         (value, False, value, True))

    def test_store_replica_streams(self):
        self.ok("Upsert", key="k", content_uncompressed=b"v", content_flags=3)
        self.assertEqual(self.sim("POST", "/_sim/kv/settings", {"replicas": 2})[1], {"compress": False, "replicas": 2})
        copies = list(self.kv.GetAllReplicas(self.kv_pb2.GetAllReplicasRequest(**self.DOC, key="k"),
                                             metadata=AUTH, timeout=10))
        self.assertEqual([(c.is_replica, c.content, c.content_flags) for c in copies],
                         [(False, b"v", 3), (True, b"v", 3), (True, b"v", 3)])
        with self.assertRaises(grpc.RpcError) as e:
            list(self.kv.GetAllReplicas(self.kv_pb2.GetAllReplicasRequest(**self.DOC, key="nope"), metadata=AUTH,
                                        timeout=10))
        self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND)
        # Scripted replies come first; a clear empties the store and resets the settings.
        self.sim("POST", "/_sim/script", {"path": KV_GET, "replies": [{"messages": [{"cas": "9"}]}]})
        self.assertEqual(self.ok("Get", key="k").cas, 9)
        self.sim("POST", "/_sim/clear", {})
        self.fails("Get", grpc.StatusCode.NOT_FOUND, "document", key="k")
        self.assertEqual(self.sim("POST", "/_sim/kv/settings", {})[1], {"compress": False, "replicas": 1})
        self.assertEqual(self.sim("POST", "/_sim/kv/settings", {"replicas": 9})[0], 400)

    def lookup(self, *specs, **fields):
        Spec = self.kv_pb2.LookupInRequest.Spec
        return self.kv_call("LookupIn", key="k", specs=[Spec(**s) for s in specs], **fields)

    def test_store_lookup_in_results_per_path(self):
        self.ok("Upsert", key="k", content_uncompressed=b'{"a":{"b":[1,2,3]},"s":"x"}', content_flags=5)
        self.ok("MutateIn", key="k", specs=[self.kv_pb2.MutateInRequest.Spec(
            operation=self.kv_pb2.MutateInRequest.Spec.OPERATION_UPSERT, path="_meta.v", content=b"1",
            flags={"xattr": True})])
        Op = self.kv_pb2.LookupInRequest.Spec
        C = grpc.StatusCode
        # (spec, content, status code or None, first detail's label)
        cases = [
            ({"operation": Op.OPERATION_GET, "path": ""}, b'{"a":{"b":[1,2,3]},"s":"x"}', None, None),
            ({"operation": Op.OPERATION_GET, "path": "a.b[1]", "flags": {"xattr": False}}, b"2", None, None),
            ({"operation": Op.OPERATION_GET, "path": "a.b[-1]"}, b"3", None, None),
            ({"operation": Op.OPERATION_COUNT, "path": "a.b"}, b"3", None, None),
            ({"operation": Op.OPERATION_EXISTS, "path": "s"}, b"true", None, None),
            ({"operation": Op.OPERATION_EXISTS, "path": "nope"}, b"false", None, None),
            ({"operation": Op.OPERATION_GET, "path": "nope"}, b"", C.NOT_FOUND, "path"),
            ({"operation": Op.OPERATION_GET, "path": "s.t"}, b"", C.FAILED_PRECONDITION, "PATH_MISMATCH"),
            ({"operation": Op.OPERATION_COUNT, "path": "s"}, b"", C.FAILED_PRECONDITION, "PATH_MISMATCH"),
            ({"operation": Op.OPERATION_GET, "path": "a["}, b"", C.INVALID_ARGUMENT, None),
            ({"operation": Op.OPERATION_GET, "path": "_meta.v", "flags": {"xattr": True}}, b"1", None, None),
            ({"operation": Op.OPERATION_GET, "path": "$document.flags", "flags": {"xattr": True}}, b"5", None, None),
        ]
        resp, err = self.lookup(*(c[0] for c in cases))
        self.assertIsNone(err)
        self.assertEqual(len(resp.specs), len(cases))
        for (spec, content, code, label), got in zip(cases, resp.specs):
            self.assertEqual(got.content, content, spec)
            if code is None:
                self.assertFalse(got.HasField("status") and got.status.code, spec)
                continue
            self.assertEqual(got.status.code, code.value[0], spec)
            detail = self.first_detail(got.status)
            self.assertEqual(detail and ({"ResourceInfo": lambda m: m.resource_type,
                                          "PreconditionFailure": lambda m: m.violations[0].type}[detail[0]](detail[1])),
                             label, spec)
        self.assertEqual(resp.cas, self.ok("Get", key="k").cas)
        # Whole-call failures: a missing document, a body that is not JSON only for the paths into it.
        _, err = self.kv_call("LookupIn", key="nope", specs=[Op(path="a")])
        self.assertEqual(err[0], C.NOT_FOUND)
        self.ok("Upsert", key="raw", content_uncompressed=b"not json")
        resp = self.ok("LookupIn", key="raw", specs=[Op(path=""), Op(path="a")])
        self.assertEqual(resp.specs[0].content, b"not json")
        self.assertEqual(self.first_detail(resp.specs[1].status)[1].violations[0].type, "DOC_NOT_JSON")

    def test_store_mutate_in_all_or_nothing(self):
        Spec = self.kv_pb2.MutateInRequest.Spec
        Op, M = Spec, self.kv_pb2.MutateInRequest
        C = grpc.StatusCode

        def spec(op, path, content=b"", **flags):
            return Spec(operation=op, path=path, content=content, flags=flags or None)

        self.ok("Upsert", key="k", content_uncompressed=b'{"n":1,"l":[2],"o":{}}')
        resp = self.ok("MutateIn", key="k", store_semantic=M.STORE_SEMANTIC_REPLACE, specs=[
            spec(Op.OPERATION_COUNTER, "n", b"4"), spec(Op.OPERATION_ARRAY_APPEND, "l", b"3,4"),
            spec(Op.OPERATION_ARRAY_PREPEND, "l", b"1"), spec(Op.OPERATION_ARRAY_INSERT, "l[1]", b"9"),
            spec(Op.OPERATION_ARRAY_ADD_UNIQUE, "u", b"7", create_path=True), spec(Op.OPERATION_INSERT, "o.x", b'"y"'),
            spec(Op.OPERATION_UPSERT, "p.q", b"true", create_path=True), spec(Op.OPERATION_REPLACE, "o.x", b'"z"'),
            spec(Op.OPERATION_COUNTER, "n", b"-2")])
        self.assertEqual([(s.HasField("content"), s.content) for s in resp.specs],
                         [(True, b"5")] + [(False, b"")] * 7 + [(True, b"3")])
        self.assertTrue(resp.HasField("mutation_token"))
        self.assertEqual(json.loads(self.ok("Get", key="k").content_uncompressed),
                         {"n": 3, "l": [1, 9, 2, 3, 4], "o": {"x": "z"}, "u": [7], "p": {"q": True}})
        self.ok("MutateIn", key="k", specs=[spec(Op.OPERATION_REMOVE, "p")])
        before = self.ok("Get", key="k")
        # The first failing spec fails the call with its cause, and nothing changes.
        for specs, code, label in [
                ([spec(Op.OPERATION_UPSERT, "n", b"0"), spec(Op.OPERATION_INSERT, "o.x", b"1")], C.ALREADY_EXISTS,
                 "path"),
                ([spec(Op.OPERATION_REPLACE, "nope", b"1")], C.NOT_FOUND, "path"),
                ([spec(Op.OPERATION_REMOVE, "nope")], C.NOT_FOUND, "path"),
                ([spec(Op.OPERATION_ARRAY_APPEND, "o", b"1")], C.FAILED_PRECONDITION, "PATH_MISMATCH"),
                ([spec(Op.OPERATION_UPSERT, "a", b"{nope")], C.FAILED_PRECONDITION, "VALUE_OUT_OF_RANGE"),
                ([spec(Op.OPERATION_COUNTER, "n", b"x")], C.FAILED_PRECONDITION, "VALUE_OUT_OF_RANGE"),
                ([spec(Op.OPERATION_COUNTER, "n", str(1 << 63).encode())], C.FAILED_PRECONDITION,
                 "PATH_VALUE_OUT_OF_RANGE"),
                ([spec(Op.OPERATION_ARRAY_ADD_UNIQUE, "l", b"9")], C.ALREADY_EXISTS, "path"),
                ([spec(Op.OPERATION_UPSERT, "$document.x", b"1", xattr=True)], C.INVALID_ARGUMENT, None)]:
            self.fails("MutateIn", code, label, key="k", specs=specs)
        after = self.ok("Get", key="k")
        self.assertEqual((after.content_uncompressed, after.cas), (before.content_uncompressed, before.cas))

        # Store semantics, CAS and expiry.
        up = [spec(Op.OPERATION_UPSERT, "a", b"1")]
        self.fails("MutateIn", C.NOT_FOUND, "document", key="new", specs=up)
        self.ok("MutateIn", key="new", specs=up, store_semantic=M.STORE_SEMANTIC_UPSERT, expiry_secs=100)
        self.assertEqual(json.loads(self.ok("Get", key="new").content_uncompressed), {"a": 1})
        # A new document under a root array operation starts as [], as the key-value simulator's does.
        self.ok("MutateIn", key="list", specs=[spec(Op.OPERATION_ARRAY_APPEND, "", b'"x"')],
                store_semantic=M.STORE_SEMANTIC_UPSERT)
        self.assertEqual(json.loads(self.ok("Get", key="list").content_uncompressed), ["x"])
        self.fails("MutateIn", C.ALREADY_EXISTS, "document", key="new", specs=up,
                   store_semantic=M.STORE_SEMANTIC_INSERT)
        self.fails("MutateIn", C.ABORTED, "CAS_MISMATCH", key="new", specs=up, cas=1)
        self.ok("MutateIn", key="new", specs=up)  # expiry unset: kept
        self.assertTrue(self.ok("Get", key="new").HasField("expiry"))
        self.ok("MutateIn", key="new", specs=up, expiry_secs=0)
        self.assertFalse(self.ok("Get", key="new").HasField("expiry"))

        # A deletion keeps its system attributes, reached only with access_deleted.
        self.ok("MutateIn", key="new", specs=[spec(Op.OPERATION_UPSERT, "_txn.id", b'"t"', xattr=True),
                                               spec(Op.OPERATION_UPSERT, "user", b"1", xattr=True)])
        self.ok("Remove", key="new")
        xattr_get = self.kv_pb2.LookupInRequest.Spec(path="_txn.id", flags={"xattr": True})
        _, err = self.kv_call("LookupIn", key="new", specs=[xattr_get])
        self.assertEqual(err[0], C.NOT_FOUND)
        resp = self.ok("LookupIn", key="new", specs=[xattr_get], flags={"access_deleted": True})
        self.assertEqual(resp.specs[0].content, b'"t"')
        self.ok("MutateIn", key="new", specs=[spec(Op.OPERATION_UPSERT, "_txn.id", b'"u"', xattr=True)],
                flags={"access_deleted": True})
        self.fails("Get", C.NOT_FOUND, "document", key="new")  # still deleted


if __name__ == "__main__":
    unittest.main()
