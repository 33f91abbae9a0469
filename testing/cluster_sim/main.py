#!/usr/bin/python3
"""Simulated cluster manager REST API (and, with --kv, the key-value service) for integration
tests; see testing/README.md."""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cluster_sim import server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1)
    parser.add_argument("--kv", action="store_true", help="also serve the key-value protocol, one port per node")
    parser.add_argument("--kv-tls", nargs=2, metavar=("CERT", "KEY"),
                        help="also serve it over TLS with this certificate chain and key, one more port per node "
                             "(implies --kv)")
    args = parser.parse_args()
    context = None
    if args.kv_tls:
        from kv_sim import tls

        try:
            context = tls.server_context(*args.kv_tls)
        except (OSError, ValueError) as e:
            parser.error("--kv-tls: cannot load the certificate and key: %s" % e)
    ports = server.serve(args.nodes)
    print(" ".join(str(p) for p in ports), flush=True)
    if args.kv or args.kv_tls:
        from kv_sim import server as kv_server

        kv_ports, tls_ports = kv_server.serve(args.nodes, context)
        print(" ".join(str(p) for p in kv_ports), flush=True)
        if args.kv_tls:
            print(" ".join(str(p) for p in tls_ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
