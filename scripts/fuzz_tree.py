#!/usr/bin/python3
"""Writes a folder as one input of the fuzz targets that lay out a tree (fuzz/tree.h):

    /usr/bin/python3 scripts/fuzz_tree.py FOLDER OUTPUT

Each file becomes [path length][path][2-byte little-endian content length][content], each empty
folder its path with a trailing "/"; paths are relative to FOLDER, in sorted order.
"""
import os
import sys


def entries(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        if not dirnames and not filenames and rel != ".":
            out.append((rel + "/", None))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out.append((os.path.relpath(path, root), f.read()))
    return out


def encode(items):
    b = bytearray()
    for path, content in items:
        p = path.encode()
        if len(p) > 255 or (content is not None and len(content) > 65535):
            raise SystemExit(f"fuzz_tree: {path} is too long for an entry")
        b.append(len(p))
        b += p
        if content is not None:
            b += len(content).to_bytes(2, "little")
            b += content
    return bytes(b)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: fuzz_tree.py FOLDER OUTPUT")
    with open(sys.argv[2], "wb") as f:
        f.write(encode(entries(sys.argv[1])))


if __name__ == "__main__":
    main()
