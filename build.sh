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
  prometheus-cpp-dev
  zlib1g-dev
  prometheus
  libboost1.81-dev
  libcli11-dev
  libfaiss-dev
  unzip
  clang-16
  libclang-rt-16-dev
  libomp-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # A new machine's package lists may be stale.
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON
cmake --build build --parallel
