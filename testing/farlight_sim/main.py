#!/usr/bin/python3
"""A scriptable server of the farlight gRPC services, for tests; see testing/README.md.

    /usr/bin/python3 testing/farlight_sim/main.py --cert server.pem --key server.key \
        [--user U --password P] [--offline] [--ipv6] [--plaintext] [--proto-root DIR]

Prints "<grpc port> <control port>" as its first stdout line and serves until it is killed.
"""
import argparse
import os
import ssl
import sys
import threading
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import grpc  # noqa: E402

from farlight_sim import calls, control, listener, protos, services, state  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True, help="PEM certificate chain of the server")
    parser.add_argument("--key", required=True, help="PEM private key of the server")
    parser.add_argument("--user", help="basic authentication every call must carry (with --password)")
    parser.add_argument("--password")
    parser.add_argument("--offline", action="store_true", help="do not listen on the gRPC port until told to")
    parser.add_argument("--ipv6", action="store_true", help="listen on [::1] too, with the same port")
    parser.add_argument("--plaintext", action="store_true",
                        help="serve gRPC without TLS (a server that does not speak TLS); --cert and --key unused")
    parser.add_argument("--proto-root", default=str(protos.DEFAULT_ROOT), help="the tree of .proto files")
    args = parser.parse_args()
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")
    try:
        # Checked here, so that a bad pair fails at start with its reason, also with --offline.
        ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(args.cert, args.key)
        credentials = grpc.ssl_server_credentials([(Path(args.key).read_bytes(), Path(args.cert).read_bytes())])
    except (OSError, ssl.SSLError) as e:
        print(f"farlight_sim: {e}", file=sys.stderr)
        sys.exit(2)
    state.CREDENTIALS.update(user=args.user, password=args.password)
    protocol = protos.load(args.proto_root)
    hosts = ["127.0.0.1", "::1"] if args.ipv6 else ["127.0.0.1"]
    # The handlers need the defaults and the defaults the port, so the port is reserved first.
    defaults = {}
    lst = listener.Listener(calls.handlers(protocol, defaults), None if args.plaintext else credentials, hosts)
    defaults.update(services.setup(protocol, lst.port))
    if not args.offline:
        lst.start()
    control_port = control.serve(control.Control(protocol, lst))
    print(lst.port, control_port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
