"""The farlight test server's collection admin service answering from its store, through stubs
generated from the same .proto tree, over TLS.

Run: /usr/bin/python3 -m unittest farlight_sim.test_admin_collection (from testing/).
"""
import base64
import json
import shutil
import subprocess
import tempfile
import unittest
import urllib.request
from pathlib import Path

import grpc

from farlight_sim import protos

HERE = Path(__file__).resolve().parent
MAKE_CERTS = HERE.parent.parent / "toolshed" / "http" / "tls" / "testdata" / "make_certs.sh"
ADMIN_AUTH = [("authorization", "Basic " + base64.b64encode(b"u:p").decode())]


class AdminCollectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Path(tempfile.mkdtemp(prefix="tw-fsim-coll-"))
        subprocess.run(["bash", str(MAKE_CERTS), str(cls.certs)], check=True, stdout=subprocess.DEVNULL)
        cls.proc = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "main.py"), "--cert", str(cls.certs / "server.pem"),
             "--key", str(cls.certs / "server.key"), "--user", "u", "--password", "p"],
            stdout=subprocess.PIPE)
        cls.port, cls.control = (int(p) for p in cls.proc.stdout.readline().split())
        proto = protos.load()
        cls.pb2, grpc_mod = proto.module("orvelle/admin/collection/v1/collection.proto")
        cls.details_pb2 = proto.module("google/rpc/error_details.proto")[0]
        cls.rpc_pb2 = proto.module("google/rpc/status.proto")[0]
        cls.stub_class = grpc_mod.CollectionAdminServiceStub

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stdout.close()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}/_sim/clear", data=b"{}", method="POST")
        urllib.request.urlopen(req, timeout=30).close()
        creds = grpc.ssl_channel_credentials(root_certificates=(self.certs / "ca.pem").read_bytes())
        self.channel = grpc.secure_channel(f"127.0.0.1:{self.port}", creds)
        self.admin = self.stub_class(self.channel)

    def tearDown(self):
        self.channel.close()

    def call(self, name, **fields):
        return getattr(self.admin, name)(getattr(self.pb2, name + "Request")(**fields), metadata=ADMIN_AUTH,
                                         timeout=10)

    def refused(self, name, **fields):
        with self.assertRaises(grpc.RpcError) as e:
            self.call(name, **fields)
        raw = [v for k, v in e.exception.trailing_metadata() if k == "grpc-status-details-bin"]
        if not raw:
            return e.exception.code(), None
        info = self.details_pb2.ResourceInfo()
        self.assertTrue(self.rpc_pb2.Status.FromString(raw[0]).details[0].Unpack(info))
        return e.exception.code(), (info.resource_type, info.resource_name)

    def test_a_collections_life_with_presence_kept(self):
        self.assertEqual(self.call("CreateScope", bucket_name="b", scope_name="s").manifest_uid, 1)
        self.call("CreateCollection", bucket_name="b", scope_name="s", collection_name="zero", max_expiry_secs=0)
        self.call("CreateCollection", bucket_name="b", scope_name="s", collection_name="none")
        self.call("CreateCollection", bucket_name="b", scope_name="s", collection_name="h",
                  max_expiry_secs=60, history_retention_enabled=False)
        self.assertEqual(self.call("UpdateCollection", bucket_name="b", scope_name="s", collection_name="h",
                                   history_retention_enabled=True).manifest_uid, 5)
        listed = self.call("ListCollections", bucket_name="b")
        self.assertEqual(listed.manifest_uid, 5)
        self.assertEqual([s.name for s in listed.scopes], ["_default", "s"])
        zero, none, h = listed.scopes[1].collections
        self.assertEqual([c.name for c in (zero, none, h)], ["zero", "none", "h"])
        self.assertTrue(zero.HasField("max_expiry_secs"))
        self.assertFalse(none.HasField("max_expiry_secs") or none.HasField("history_retention_enabled"))
        self.assertEqual((h.max_expiry_secs, h.history_retention_enabled), (60, True))
        # Another bucket has a store of its own.
        self.assertEqual(len(self.call("ListCollections", bucket_name="other").scopes), 1)

        self.call("DeleteCollection", bucket_name="b", scope_name="s", collection_name="zero")
        self.assertEqual(self.call("DeleteScope", bucket_name="b", scope_name="s").manifest_uid, 7)
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}/_sim/admin_collection/store")
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertEqual(json.loads(r.read())["b"], {"uid": 7, "scopes": {"_default": {"_default": {}}}})

    def test_refusals_name_the_resource(self):
        self.call("CreateScope", bucket_name="b", scope_name="s")
        self.call("CreateCollection", bucket_name="b", scope_name="s", collection_name="c")
        nf, ae = grpc.StatusCode.NOT_FOUND, grpc.StatusCode.ALREADY_EXISTS
        cases = [
            (("CreateScope", {"scope_name": "s"}), (ae, ("scope", "s"))),
            (("DeleteScope", {"scope_name": "t"}), (nf, ("scope", "t"))),
            (("CreateCollection", {"scope_name": "s", "collection_name": "c"}), (ae, ("collection", "s/c"))),
            (("CreateCollection", {"scope_name": "t", "collection_name": "c"}), (nf, ("scope", "t"))),
            (("UpdateCollection", {"scope_name": "s", "collection_name": "d"}), (nf, ("collection", "s/d"))),
            (("DeleteCollection", {"scope_name": "s", "collection_name": "d"}), (nf, ("collection", "s/d"))),
            (("CreateScope", {}), (grpc.StatusCode.INVALID_ARGUMENT, None)),
            (("DeleteCollection", {"scope_name": "s"}), (grpc.StatusCode.INVALID_ARGUMENT, None)),
        ]
        for (name, fields), want in cases:
            self.assertEqual(self.refused(name, bucket_name="b", **fields), want, (name, fields))
        self.assertEqual(self.call("ListCollections", bucket_name="b").manifest_uid, 2)


if __name__ == "__main__":
    unittest.main()
