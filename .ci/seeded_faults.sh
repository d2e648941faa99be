#!/usr/bin/env bash
# Proof that the stateful test catches faults: the server is built once per
# seeded fault (QUARROW_SEEDED_FAULT, a test build that installs nothing), and
# the stateful test must fail on each within STATEFUL_FAULT_SECONDS, with the
# failure that fault makes. The same examples (derandomized) must pass on the
# server without a fault for as long: CI runs the plain build's own stateful
# test, with its full budget, in the tests section before this.
#
# Usage: .ci/seeded_faults.sh [FAULT...]   (default: every seeded fault)
#   STATEFUL_FAULT_SECONDS  the budget of each run (120: each has been found
#                           within half a minute on two processors, most
#                           within seconds; the margin is for a loaded
#                           machine)
#   QUARROW_SEEDED_BUILD    where the builds go (build/seeded-FAULT)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh seeded-faults
source_dir=$PWD
budget=${STATEFUL_FAULT_SECONDS:-120}

install_missing cmake make g++ util-linux python3 python3-hypothesis
# Debian's Hypothesis is for Debian's interpreter, whatever comes first on the PATH.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)

# What each fault makes the test report (an extended regular expression).
declare -A symptom=(
  [drain_in_handler]="no end of its answer"
  [clean_cut]="a clean end after"
  [early_copy]="no end of its answer"
  [mixed_trace]="the trace:"
  # The tail's line gathered after the abort that wakes the watcher.
  [late_tail_line]="the trace: line [0-9]+ out of order"
  # Of three or more queued, the newest handed over first; the oldest then
  # waits past its bound (handed over, or at the head) when the newest's
  # answer came too soon to tell.
  [newest_queued]="was answered first|no end of its answer|not handed over by"
  # One take in 60 untraced: a block with no socket to serve, or the count.
  [uncounted_take]="the trace: line [0-9]+ out of order|sockets taken by handlers"
  # A body read within a page of where mapping starts, a byte short.
  [short_below_mapping]="a clean end after"
  # A closed descriptor closed again: whichever connection got that number
  # next loses its socket, or the listener or a watcher fails on it.
  [lingering_closed_twice]="a reset after|no end of its answer|the server has ended|standard error:|a clean end after|bytes that no answer"
  # A lingering socket's time reported as a failure.
  [expiry_reported]="standard error: a line on standard error that no step"
)
# The machine's failure is the proof: its traceback, or the line it prints
# as it sees each failure. A fault of timing may not fail again when
# Hypothesis replays or shrinks the example, which it then reports as flaky
# ("Flaky", "Unreliable assumption") without the machine's traceback.
failure='^(machine\.Failure|stateful: failure seen): '
faults=("$@")
((${#faults[@]})) || faults=(drain_in_handler clean_cut early_copy mixed_trace late_tail_line
  newest_queued uncounted_take short_below_mapping lingering_closed_twice expiry_reported)

build() { # NAME FAULT: configures and builds the server alone
  local dir=${QUARROW_SEEDED_BUILD:-$source_dir/build/seeded}-$1 log
  log=$(mktemp)
  { cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUARROW_WERROR=ON \
      -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF -DQUARROW_SEEDED_FAULT="$2" &&
      cmake --build "$dir" -j"$(nproc)" --target quarrow; } > "$log" 2>&1 ||
    { cat "$log"; rm -f "$log"; fail "could not build the server with fault '$2'"; }
  rm -f "$log"
  executable=$dir/src/quarrow
}

run() { # EXECUTABLE LOG: the stateful test, derandomized, unshrunk, within the budget
  local started=$EPOCHREALTIME
  outcome=0
  QUARROW_STATEFUL_DERANDOMIZE=1 QUARROW_STATEFUL_SHRINK=0 timeout "$budget" \
    "$python" tests/stateful/stateful_test.py --executable "$1" > "$2" 2>&1 || outcome=$?
  took=$(seconds_since "$started")
}

work=$(mktemp -d /tmp/quarrow-seeded.XXXXXX)
step "building the server without a fault"
build plain ""
run "$executable" "$work/plain.log"
case $outcome in
  0 | 124) step "no fault: no failure in ${took}s (status $outcome)" ;;
  77) fail "the stateful test was skipped: $(tail -n 1 "$work/plain.log")" ;;
  *) cat "$work/plain.log"; fail "the stateful test fails on the server without a fault" ;;
esac

for fault in "${faults[@]}"; do
  [[ -n ${symptom[$fault]-} ]] || fail "no seeded fault '$fault'"
  step "building the server with the seeded fault $fault"
  build "$fault" "$fault"
  run "$executable" "$work/$fault.log"
  if ((outcome == 124)); then
    tail -n 5 "$work/$fault.log"
    fail "$fault: not found within ${budget}s"
  fi
  if ((outcome != 1)) || ! grep -qE "$failure" "$work/$fault.log"; then
    tail -n 40 "$work/$fault.log"
    fail "$fault: the stateful test ended with status $outcome and no failure of the machine"
  fi
  if ! grep -qE "$failure.*(${symptom[$fault]})" "$work/$fault.log"; then
    tail -n 40 "$work/$fault.log"
    fail "$fault: found, but not as \"${symptom[$fault]}\""
  fi
  step "$fault: found in ${took}s ($(grep -m1 -oE "$failure.{0,100}" "$work/$fault.log" || true))"
done
rm -rf "$work"
step "every seeded fault found"
