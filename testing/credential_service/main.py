#!/usr/bin/python3
"""The backup service's credential API (gRPC service proto.DromelCredentialService), for tests.

    /usr/bin/python3 testing/credential_service/main.py --proto keelmaster.proto \
        --cert server.pem --key server.key --token TOKEN [--client-ca ca.pem] [--insecure] \
        [--creds '{"10.0.0.5:8091": {"username": "u", "password": "p"}}']

Listens on 127.0.0.1 with an ephemeral port, over TLS (mutual TLS with --client-ca; plaintext
with --insecure) and prints the port as its first stdout line; serves until it is killed. The
message and stub modules are generated from the protocol file with the system's protoc and
grpc_python_plugin into a temporary directory, removed once they are imported.

Every call must carry exactly one "authorization" entry, "Bearer " and the token; otherwise it
fails with UNAUTHENTICATED ("missing bearer token" or "invalid bearer token").

GetCredentials answers the --creds entry of the request's host (a field left out of the entry is
left out of the reply) and NOT_FOUND for other hosts, except:
- "hang": no answer; the call ends when the client gives up;
- "deadline": username "deadline", password the seconds left before the call's deadline.
GetClientCert and GetClientKey answer fixed bytes: b"client-cert"/b"cert-password" and
b"client-key"/b"key-password".
"""

import argparse
import importlib
import json
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent import futures
from pathlib import Path

import grpc


def load_modules(proto):
    proto = Path(proto).resolve()
    out = tempfile.mkdtemp(prefix="tw-keelmaster-")
    try:
        subprocess.run(
            ["/usr/bin/protoc", f"-I{proto.parent}", f"--python_out={out}", f"--grpc_python_out={out}",
             "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", str(proto)],
            check=True)
        sys.path.insert(0, out)
        pb2 = importlib.import_module(proto.stem + "_pb2")
        pb2_grpc = importlib.import_module(proto.stem + "_pb2_grpc")
        sys.path.remove(out)
        return pb2, pb2_grpc
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--token", required=True)
    parser.add_argument("--insecure", action="store_true")
    parser.add_argument("--creds", default="{}")
    args = parser.parse_args()
    creds = json.loads(args.creds)
    pb2, pb2_grpc = load_modules(args.proto)
    expected = "Bearer " + args.token

    def check_token(context):
        values = [m.value for m in context.invocation_metadata() if m.key == "authorization"]
        if not values:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing bearer token")
        if values != [expected]:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid bearer token")

    class Service(pb2_grpc.DromelCredentialServiceServicer):
        def GetCredentials(self, request, context):
            check_token(context)
            if request.host == "hang":
                done = threading.Event()
                context.add_callback(done.set)
                done.wait()
                return pb2.CredentialResponse()
            if request.host == "deadline":
                return pb2.CredentialResponse(username="deadline", password=f"{context.time_remaining():.3f}")
            if request.host not in creds:
                context.abort(grpc.StatusCode.NOT_FOUND, f"unknown host {request.host}")
            return pb2.CredentialResponse(**creds[request.host])

        def GetClientCert(self, request, context):
            check_token(context)
            return pb2.ClientCertResponse(client_cert=b"client-cert", client_cert_password=b"cert-password")

        def GetClientKey(self, request, context):
            check_token(context)
            return pb2.ClientKeyResponse(client_key=b"client-key", client_key_password=b"key-password")

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    pb2_grpc.add_DromelCredentialServiceServicer_to_server(Service(), server)
    if args.insecure:
        port = server.add_insecure_port("127.0.0.1:0")
    else:
        key = Path(args.key).read_bytes()
        cert = Path(args.cert).read_bytes()
        client_ca = Path(args.client_ca).read_bytes() if args.client_ca else None
        server_creds = grpc.ssl_server_credentials(
            [(key, cert)], root_certificates=client_ca, require_client_auth=client_ca is not None)
        port = server.add_secure_port("127.0.0.1:0", server_creds)
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
