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
    args = parser.parse_args()
    ports = server.serve(args.nodes)
    print(" ".join(str(p) for p in ports), flush=True)
    if args.kv:
        from kv_sim import server as kv_server

        print(" ".join(str(p) for p in kv_server.serve(args.nodes)), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
