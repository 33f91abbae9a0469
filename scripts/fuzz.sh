#!/usr/bin/env bash
# Fuzzes every target in fuzz/ (or those named) for the given seconds each, a few at a time:
#   scripts/fuzz.sh [seconds] [target...]      (default 600 s; FUZZ_JOBS targets at once, default 3)
# Builds build-fuzz/ with clang-16 and libFuzzer under ASan+UBSan. Each target starts from its
# corpus in fuzz/corpus/<target>/ and grows a working corpus in build-fuzz/fuzz-work/<target>/;
# a crash, hang or sanitizer report leaves its input in build-fuzz/fuzz-artifacts/<target>/ and
# the log in build-fuzz/fuzz-logs/<target>.log. Mend the parser, then copy the input into
# fuzz/corpus/<target>/ so that ctest replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
jobs=${FUZZ_JOBS:-3}

# The fuzzing compiler is needed here only; the build and the tests (which replay the corpora
# with g++) do without it.
fuzz_packages=(clang-16 libclang-rt-16-dev libomp-16-dev)
source scripts/install_packages.sh
install_packages "${fuzz_packages[@]}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTW_TESTS=OFF -DTW_FUZZ=ON -DTW_SANITIZE=address >/dev/null
cmake --build build-fuzz --parallel "${FUZZ_BUILD_JOBS:-4}" --target tw_fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" _fuzz.cc)
    [ -x "build-fuzz/fuzz/fuzz_$name" ] && targets+=("$name")
  done
fi

run() {
  local name=$1 work=build-fuzz/fuzz-work/$1 art=build-fuzz/fuzz-artifacts/$1
  mkdir -p "$work" "$art" build-fuzz/fuzz-logs
  local corpus=()
  [ -d "fuzz/corpus/$name" ] && corpus+=("fuzz/corpus/$name")
  # Output of the code under test (warnings on standard output) is closed; reports go to stderr.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$art/" "$work" "${corpus[@]}" \
      >"build-fuzz/fuzz-logs/$name.log" 2>&1; then
    echo "$name: clean, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/fuzz-logs/$name.log" |
      grep -o '[0-9]*$') runs in ${seconds} s"
  else
    echo "$name: FOUND A FAULT, input in $art/, log in build-fuzz/fuzz-logs/$name.log"
    return 1
  fi
}

status=0
pids=()
for name in "${targets[@]}"; do
  run "$name" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
