#!/usr/bin/python3
"""Sums a build's compile and link times per kind of step, from ninja's log.

Usage: scripts/build_times.py [build dir...]   (default: build)

Run `ninja -C <dir> -t recompact` first so that the log holds each output's last run only. The
kinds: test objects, library objects, benchmark objects, generated protocol code, precompiled
headers, links and the rest; per kind the number of steps, their summed time (what the steps cost
the machine's cores) and the longest step. The wall time is the first start to the last end.
"""
import collections
import os
import sys


def kind(output):
    if output.endswith((".gch", ".pch")) or "/cmake_pch" in output:
        return "pch"
    if output.endswith(".o"):
        if ".pb.cc.o" in output:
            return "generated"
        if output.startswith("bench/"):
            return "bench objects"
        if output.startswith("fuzz/"):
            return "fuzz objects"
        if "_test.dir/" in output:
            return "test objects"
        return "library objects"
    if output.endswith((".a", ".so")) or "." not in output.rsplit("/", 1)[-1]:
        return "links"
    return "other"


def main(dirs):
    for d in dirs or ["build"]:
        steps = collections.defaultdict(list)
        start, end = None, 0
        with open(os.path.join(d, ".ninja_log")) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                b, e, _, output, _ = line.rstrip("\n").split("\t")
                b, e = int(b), int(e)
                steps[kind(output)].append((e - b, output))
                start = b if start is None else min(start, b)
                end = max(end, e)
        total = sum(t for v in steps.values() for t, _ in v)
        print(f"{d}: wall {(end - (start or 0)) / 1000:.0f}s, summed {total / 1000:.0f}s")
        for k, v in sorted(steps.items(), key=lambda kv: -sum(t for t, _ in kv[1])):
            s = sum(t for t, _ in v)
            longest = max(v)
            print(f"  {k:16} {len(v):5} steps {s / 1000:8.0f}s {100 * s / max(total, 1):5.1f}%"
                  f"  longest {longest[0] / 1000:.0f}s {longest[1]}")


if __name__ == "__main__":
    main(sys.argv[1:])
