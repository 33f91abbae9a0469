#!/usr/bin/env bash
# Builds tidewatch (through build.sh) and runs every test: once in the normal build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh

jobs=$(nproc)
export GTEST_COLOR=no

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
# Warnings are checked by the normal build; GCC 12 gives false maybe-uninitialized reports under
# the sanitizers, so these builds do not turn warnings into errors.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTW_WERROR=OFF -DTW_SANITIZE=address
cmake --build build-asan --parallel --target tw_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== concurrency tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTW_WERROR=OFF -DTW_SANITIZE=thread \
  -DTW_TEST_SET=concurrency
cmake --build build-tsan --parallel --target tw_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
