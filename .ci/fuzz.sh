#!/usr/bin/env bash
# Builds the request fuzzer with clang (libFuzzer, ASan, UBSan) and runs it
# for a bounded time from the seed corpus. Any finding fails the script and
# leaves the input that caused it in the build directory.
#
#   FUZZ_SECONDS  how long to fuzz (default 60)
#   FUZZ_JOBS     parallel fuzzing processes (default 1)
#   FUZZ_BUILD    build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh fuzz

seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
build="${FUZZ_BUILD:-build/fuzz}"
source_dir="$(pwd)"

install_missing clang libclang-rt-14-dev cmake make

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_WERROR=ON \
  -DQUARROW_FUZZ=ON -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_requests -j "$(nproc)"

# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work="$build/fuzz-corpus"
mkdir -p "$work"
log="$build/fuzz.log"
status=0
fork=()
((jobs > 1)) && fork=("-fork=$jobs")
# The fuzzer's fixture tree goes here; a run cut short leaves it behind.
scratch="$(cd "$build" && pwd)/fuzz-tmp"
rm -rf "$scratch"
mkdir -p "$scratch"
(
  cd "$build"
  TMPDIR="$scratch" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ./fuzz/fuzz_requests -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=5000 \
    -dict="$source_dir/fuzz/request.dict" -print_final_stats=1 "${fork[@]}" \
    fuzz-corpus "$source_dir/fuzz/corpus"
) >"$log" 2>&1 || status=$?

rm -rf "$scratch"
if ((status != 0)); then
  tail -n 80 "$log"
else
  grep -E '^(stat::|Done )' "$log" || true
fi
executions=$(awk '/^stat::number_of_executed_units:/ { sum += $2; seen = 1 } END { if (seen) print sum }' "$log")
if [[ -z "$executions" ]]; then
  executions=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
fi
echo "fuzz_requests: ${executions:-0} executions in ${seconds} s, exit status ${status}"
if ((status != 0)); then
  echo "fuzz_requests found a fault; the input is in $build (crash-*, timeout-*, leak-*)" >&2
  exit "$status"
fi
