#!/usr/bin/python3
"""Simulated cluster manager REST API for integration tests; see testing/README.md."""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cluster_sim import server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1)
    args = parser.parse_args()
    ports = server.serve(args.nodes)
    print(" ".join(str(p) for p in ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
