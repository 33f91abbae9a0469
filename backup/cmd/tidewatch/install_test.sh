#!/usr/bin/env bash
# `cmake --install` of a built tree: the program and the two libraries it ships land side by side,
# every library they need resolves, the program runs from there, and it never links the
# vector-search engine.
#   install_test.sh <build dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
for f in tidewatch libvorrik_shared.so libfaiss.so; do
  [ -f "$bin/$f" ] || { echo "missing from the install: bin/$f" >&2; exit 1; }
done
for f in "$bin"/tidewatch "$bin"/*.so; do
  if ldd "$f" | grep -q "not found"; then
    echo "unresolved libraries of $f:" >&2
    ldd "$f" | grep "not found" >&2
    exit 1
  fi
done
if readelf -d "$bin/tidewatch" | grep -q 'NEEDED.*libfaiss'; then
  echo "tidewatch links the vector-search engine" >&2
  exit 1
fi
# The engine's code is in the library, not just a name: an index's search, its BLAS-backed
# distance kernel, index files.
symbols=$(nm -DC --defined-only "$bin/libfaiss.so")
for sym in 'faiss::IndexFlat::search(' 'faiss::knn_L2sqr(' 'faiss::read_index(char const\*'; do
  grep -q " T $sym" <<<"$symbols" || { echo "libfaiss.so does not define $sym" >&2; exit 1; }
done
/usr/bin/python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1]); ctypes.CDLL(sys.argv[2])' \
  "$bin/libfaiss.so" "$bin/libvorrik_shared.so"
"$bin/tidewatch" --help | grep -q backup || { echo "the installed tidewatch does not run" >&2; exit 1; }
echo "installed: $(cd "$bin" && ls)"
