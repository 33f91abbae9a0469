#!/usr/bin/env bash
# Builds tidewatch (through build.sh) and runs every test: once in the normal build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
# Prints each stage's time as it ends and all of them on one line at the end.
set -euo pipefail
cd "$(dirname "$0")"

times=()
stage_start=$SECONDS
# Ends the stage named $1: its time, on its own line and for the summary.
stage_done() {
  local took=$((SECONDS - stage_start))
  echo "== $1: ${took}s"
  times+=("$1 ${took}s")
  stage_start=$SECONDS
}
summary() { echo "== stage times: ${times[*]/%/,} total $((SECONDS))s"; }
trap summary EXIT

./build.sh
stage_done build

jobs=$(nproc)
export GTEST_COLOR=no

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"
stage_done tests

# Warnings are checked by the normal build; GCC 12 gives false maybe-uninitialized reports under
# the sanitizers, so these builds do not turn warnings into errors. -g1 keeps the line tables the
# sanitizers' reports need and little else, which makes these builds much faster.
sanitizer_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DTW_WERROR=OFF)

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan "${sanitizer_flags[@]}" -DTW_SANITIZE=address
cmake --build build-asan --parallel --target tw_tests
stage_done asan-build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
stage_done asan-tests

echo "== concurrency tests under ThreadSanitizer"
cmake -S . -B build-tsan "${sanitizer_flags[@]}" -DTW_SANITIZE=thread -DTW_TEST_SET=concurrency
cmake --build build-tsan --parallel --target tw_tests
stage_done tsan-build
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
stage_done tsan-tests
