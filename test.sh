#!/usr/bin/env bash
# Builds tidewatch (through build.sh) and runs every test: once in the normal build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
# Prints each stage's time as it ends and all of them on one line at the end; a sanitizer build's
# stage is the time the run waited for it after the tests before it.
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

# The three builds take some 20 GB; a run that fails for the disk says so in its first line.
echo "== free disk space: $(df -h --output=avail . | tail -1 | tr -d ' ')"
./build.sh
stage_done build

jobs=$(nproc)
export GTEST_COLOR=no

# The sanitizer builds run in the background, one after the other, at the lowest priority: they
# take the cores that the tests of the stage before leave idle, and give them back to the tests at
# once (the tests themselves never run beside a build of normal priority). The ThreadSanitizer
# build comes first: it is the smaller one, and its tests, the longest test stage, then run beside
# the AddressSanitizer build instead of alone at the end. Warnings are checked by
# the normal build; GCC 12 gives false maybe-uninitialized reports under the sanitizers, so these
# builds do not turn warnings into errors. -g1 keeps the line tables the sanitizers' reports need
# and little else, which makes these builds much faster. The AddressSanitizer build's libraries
# are compiled at -Og: with UndefinedBehaviorSanitizer's checks, GCC 12 takes 1.6 times as long
# at -O1 for the same checks. Each build's output goes to its log, printed when it fails.
sanitizer_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF)
logs=$(mktemp -d)
mkfifo "$logs/tsan-built"
# Configures and builds the tests into $1 with the options that follow, into its log.
sanitizer_build() {
  local dir=$1
  shift
  { cmake -S . -B "$dir" "${sanitizer_flags[@]}" "$@" &&
    nice -n 19 cmake --build "$dir" --parallel "$jobs" --target tw_tests; } >"$logs/$dir.log" 2>&1
}
# Each build in a session of its own, so that a run that ends early stops it with its compilers.
helpers="$(declare -f sanitizer_build); $(declare -p sanitizer_flags logs jobs)"
setsid -w bash -c "$helpers
  sanitizer_build build-tsan -DCMAKE_CXX_FLAGS_DEBUG=\"-g1 -O1\" -DTW_SANITIZE=thread -DTW_TEST_SET=concurrency; rc=\$?; echo \$rc >\"\$logs/tsan-built\"; exit \$rc" &
tsan_build=$!
setsid -w bash -c "$helpers
  read -r _ <\"\$logs/tsan-built\"; sanitizer_build build-asan -DCMAKE_CXX_FLAGS_DEBUG=\"-g1 -Og\" -DTW_SANITIZE=address" &
asan_build=$!
trap 'kill -- -$asan_build -$tsan_build 2>/dev/null || true; rm -rf "$logs"; summary' EXIT
# Waits for the build in $2 (process $1) and ends its stage; a failed build's log is printed and
# ends the run.
await_build() {
  local rc=0
  wait "$1" || rc=$?
  if ((rc != 0)); then
    cat "$logs/$2.log"
    echo "== $2 failed"
    exit "$rc"
  fi
  stage_done "${2#build-}-build"
}

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"
stage_done tests

echo "== concurrency tests under ThreadSanitizer"
await_build "$tsan_build" build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
stage_done tsan-tests

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
await_build "$asan_build" build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
stage_done asan-tests
