"""Compiles the whole schema tree for Python with the system's protoc and grpc_python_plugin, as the
test servers do when they start, and loads what it made.

Run with Debian's interpreter (its python3-protobuf and python3-grpcio):
    /usr/bin/python3 -m unittest python_stubs_test
"""

import importlib
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent


class PythonStubsTest(unittest.TestCase):
    def test_every_schema_compiles_and_loads(self):
        protos = sorted(p.relative_to(ROOT).as_posix() for p in ROOT.rglob("*.proto"))
        self.assertIn("orvelle/kv/v1/kv.proto", protos)
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(
                ["/usr/bin/protoc", f"-I{ROOT}", f"--python_out={out}", f"--grpc_python_out={out}",
                 "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", *protos],
                check=True, timeout=120)
            sys.path.insert(0, out)
            try:
                modules = {}
                for proto in protos:
                    name = proto[:-len(".proto")].replace("/", ".")
                    modules[proto] = importlib.import_module(name + "_pb2")
                    importlib.import_module(name + "_pb2_grpc")
            finally:
                sys.path.remove(out)
            for proto, module in modules.items():
                self.assertEqual(module.DESCRIPTOR.name, proto)

            kv = modules["orvelle/kv/v1/kv.proto"]
            kv_grpc = importlib.import_module("orvelle.kv.v1.kv_pb2_grpc")
            self.assertTrue(hasattr(kv_grpc, "KvServiceStub"))
            # The two files of the same base name stay apart: each in its own folder.
            query = modules["orvelle/query/v1/query.proto"]
            self.assertIn("orvelle/kv/v1/kv.proto", [d.name for d in query.DESCRIPTOR.dependencies])
            request = query.QueryRequest(consistent_with=[kv.MutationToken(bucket_name="b", seq_no=3)])
            self.assertEqual(query.QueryRequest.FromString(request.SerializeToString()), request)
            # The admin files of the same base names as the query and search files stay apart too.
            admin_query = modules["orvelle/admin/query/v1/query.proto"]
            self.assertEqual(admin_query.DESCRIPTOR.package, "orvelle.admin.query.v1")
            self.assertTrue(hasattr(admin_query, "GetAllIndexesRequest"))
            admin_search = modules["orvelle/admin/search/v1/search.proto"]
            self.assertTrue(hasattr(admin_search, "GetIndexedDocumentsCountRequest"))
            bucket = modules["orvelle/admin/bucket/v1/bucket.proto"]
            self.assertIn("orvelle/kv/v1/kv.proto",
                          [d.name for d in bucket.DESCRIPTOR.dependencies])
            search = modules["orvelle/search/v1/search.proto"]
            leaf = search.Query(match_all_query=search.MatchAllQuery())
            tree = search.Query(boolean_query=search.BooleanQuery(
                must=search.ConjunctionQuery(queries=[leaf])))
            self.assertEqual(search.Query.FromString(tree.SerializeToString()), tree)
            routing = modules["orvelle/routing/v1/routing.proto"]
            self.assertNotEqual(routing.WatchRoutingRequest(bucket_name="").SerializeToString(),
                                routing.WatchRoutingRequest().SerializeToString())


if __name__ == "__main__":
    unittest.main()
