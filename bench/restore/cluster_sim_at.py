#!/usr/bin/python3
"""The simulated cluster manager of testing/cluster_sim, one node, whose "/pools/default/nodeServices"
names the given key-value port: the REST side of a restore whose writes go to bench/kv_sink.

    /usr/bin/python3 bench/restore/cluster_sim_at.py --kv-port PORT

Prints its management port as the first stdout line and serves until it is killed.
"""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))

from cluster_sim import server, state  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kv-port", type=int, required=True)
    args = parser.parse_args()
    ports = server.serve(1)
    with state.LOCK:
        state.CLUSTER.kv_ports = [args.kv_port]
    print(ports[0], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
