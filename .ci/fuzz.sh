#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, ASan, UBSan) and runs each for a
# bounded time from its seed corpus: the request handling, and the view of
# the trace (whose check is the view's safety property: nothing raw reaches
# the terminal, and the counts of a made-up run are the true ones unless the
# view says that they are uncertain). Any finding fails the script and
# leaves the input that caused it in the build directory.
#
#   FUZZ_SECONDS       how long to fuzz the request handling (default 60)
#   FUZZ_VIEW_SECONDS  how long to fuzz the view (default 60)
#   FUZZ_JOBS          parallel fuzzing processes (default 1)
#   FUZZ_BUILD         build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh fuzz

jobs="${FUZZ_JOBS:-1}"
build="${FUZZ_BUILD:-build/fuzz}"
source_dir="$(pwd)"

install_missing clang libclang-rt-14-dev cmake make

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_WERROR=ON \
  -DQUARROW_FUZZ=ON -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_requests fuzz_trace_view -j "$(nproc)"

fork=()
((jobs > 1)) && fork=("-fork=$jobs")

# Runs fuzzer NAME for SECONDS with DICTIONARY, from SEEDS, inputs of at most
# MAX_LEN bytes; new inputs go to a scratch corpus, the seeds in the
# repository stay as they are.
run_fuzzer() {
  local name=$1 seconds=$2 dictionary=$3 seeds=$4 max_len=$5
  local work="$build/$name-corpus" log="$build/$name.log" status=0
  mkdir -p "$work"
  # The request fuzzer's fixture tree goes here; a run cut short leaves it behind.
  local scratch
  scratch="$(cd "$build" && pwd)/$name-tmp"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  (
    cd "$build"
    TMPDIR="$scratch" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "./fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -dict="$source_dir/$dictionary" -print_final_stats=1 "${fork[@]}" \
      "$name-corpus" "$source_dir/$seeds"
  ) >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  if ((status != 0)); then
    tail -n 80 "$log"
  else
    grep -E '^(stat::|Done )' "$log" || true
  fi
  local executions
  executions=$(awk '/^stat::number_of_executed_units:/ { sum += $2; seen = 1 } END { if (seen) print sum }' "$log")
  if [[ -z "$executions" ]]; then
    executions=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  echo "$name: ${executions:-0} executions in ${seconds} s, exit status ${status}"
  if ((status != 0)); then
    echo "$name found a fault; the input is in $build (crash-*, timeout-*, leak-*)" >&2
    return "$status"
  fi
}

status=0
run_fuzzer fuzz_requests "${FUZZ_SECONDS:-60}" fuzz/request.dict fuzz/corpus 5000 || status=$?
run_fuzzer fuzz_trace_view "${FUZZ_VIEW_SECONDS:-60}" fuzz/trace_view.dict fuzz/trace_view_corpus 65536 ||
  status=$?
exit "$status"
