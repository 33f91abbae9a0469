"""The message and stub modules of the farlight protocol, generated at start from the .proto tree
with the system's protoc and grpc_python_plugin into a temporary directory, imported, and the
directory removed; nothing generated is kept. Also the table of every call the services offer.
"""
import importlib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from google.protobuf import descriptor_pb2, symbol_database

PROTOC = "/usr/bin/protoc"
PLUGIN = "/usr/bin/grpc_python_plugin"
DEFAULT_ROOT = Path(__file__).resolve().parent.parent.parent / "farlightdefs" / "genproto"


class Method:
    """One call: its path, message classes and whether the server streams."""

    def __init__(self, service, name, request, response, streaming):
        self.service = service
        self.name = name
        self.path = f"/{service}/{name}"
        self.request = request
        self.response = response
        self.streaming = streaming


class Protocol:
    """modules: {"orvelle/kv/v1/kv.proto": (pb2, pb2_grpc)}; methods: {path: Method}."""

    def __init__(self, modules):
        self.modules = modules
        self.methods = {}
        self.services = {}
        db = symbol_database.Default()
        for pb2, _ in modules.values():
            fdp = descriptor_pb2.FileDescriptorProto.FromString(pb2.DESCRIPTOR.serialized_pb)
            for svc in fdp.service:
                full = f"{fdp.package}.{svc.name}"
                self.services[full] = []
                for m in svc.method:
                    method = Method(full, m.name, db.GetSymbol(m.input_type.lstrip(".")),
                                    db.GetSymbol(m.output_type.lstrip(".")), m.server_streaming)
                    self.methods[method.path] = method
                    self.services[full].append(method)

    def module(self, proto):
        """The (pb2, pb2_grpc) pair of a schema file, as "orvelle/routing/v1/routing.proto"."""
        return self.modules[proto]


def load(root=DEFAULT_ROOT):
    root = Path(root).resolve()
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*.proto"))
    if not files:
        raise RuntimeError(f"no .proto files under {root}")
    out = tempfile.mkdtemp(prefix="tw-farlight-")
    try:
        subprocess.run([PROTOC, f"-I{root}", f"--python_out={out}", f"--grpc_python_out={out}",
                        f"--plugin=protoc-gen-grpc_python={PLUGIN}", *files], check=True)
        # "google" is a namespace package in Debian, so google.rpc from here joins google.protobuf.
        sys.path.insert(0, out)
        try:
            modules = {}
            for f in files:
                name = f[:-len(".proto")].replace("/", ".")
                modules[f] = (importlib.import_module(name + "_pb2"), importlib.import_module(name + "_pb2_grpc"))
        finally:
            sys.path.remove(out)
        return Protocol(modules)
    finally:
        shutil.rmtree(out, ignore_errors=True)
