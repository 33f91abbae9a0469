#!/usr/bin/env bash
# Installs what the build needs (Debian 12) and builds tidewatch into build/.
set -euo pipefail
cd "$(dirname "$0")"

# Every Debian package the build and the tests need, in one list (one a line, so additions merge).
PACKAGES=(
  g++
  cmake
  ninja-build
  ccache
  mold
  lld
  pkg-config
  python3
  libfmt-dev
  nlohmann-json3-dev
  libssl-dev
  libcurl4-openssl-dev
  openssl
  libre2-dev
  libsnappy-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libmemcached-tools
  libargon2-dev
  libflatbuffers-dev
  flatbuffers-compiler
  libzip-dev
  libsqlite3-dev
  libgrpc++-dev
  protobuf-compiler
  protobuf-compiler-grpc
  python3-grpcio
  python3-protobuf
  python3-snappy
  prometheus-cpp-dev
  zlib1g-dev
  prometheus
  libboost1.81-dev
  libcli11-dev
  libfaiss-dev
  unzip
  memcached
)

source scripts/install_packages.sh
install_packages "${PACKAGES[@]}"

# The benchmarks are built (not run) as well, so that they keep compiling as the code moves.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON -DTW_BENCH=ON
cmake --build build --parallel
