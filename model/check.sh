#!/usr/bin/env bash
# Model check of the thread protocol (docs/model.md): every property on the
# model, then every seeded fault and the limits of the design, each of which
# Spin must report with an error trail. One line per run, then "N passed, M
# failed"; exits non-zero when any run failed.
#
# Spin's generated files and trails go to a temporary directory, never the
# tree. Four runs at a time where the machine has the processors and the
# memory for them (the largest search takes about 2.8 GB), else two.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v spin >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq spin ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq spin; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Search options. Safety: every state stored (lossless compression), deadlocks
# (invalid end states) and assertions. Liveness: an ltl claim, acceptance
# cycles under weak fairness. Partial-order reduction stays on (Spin's
# default): it keeps every safety and next-free LTL property.
safety_cc=(-DSAFETY -DCOLLAPSE -DMEMLIM=6144)
safety_pan=(-m2000000 -w26)
ltl_cc=(-DCOLLAPSE -DMEMLIM=6144 -DNFAIR=3)
ltl_pan=(-a -f -m2000000 -w26)

# run NAME EXPECT KIND DEFINES...: EXPECT is "holds" or "caught"; KIND is
# "safety" or the name of an ltl claim. Writes NAME's line to $work/NAME.line.
run() {
  local name=$1 expect=$2 kind=$3
  shift 3
  local dir=$work/$name cc pan_opts
  mkdir -p "$dir"
  cp ./*.pml "$dir"
  if [[ $kind == safety ]]; then
    cc=("${safety_cc[@]}") pan_opts=("${safety_pan[@]}")
  else
    cc=("${ltl_cc[@]}") pan_opts=("${ltl_pan[@]}" -N "$kind")
    set -- "$@" -DPROPERTIES
  fi
  # A run that must hold searches everything: optimised. A run that must be
  # caught stops at its first error: compiled quickly.
  local start=$SECONDS out=$dir/pan.out opt=-O2
  [[ $expect == holds ]] || opt=-O0
  (
    cd "$dir"
    spin -a "$@" quarrow.pml >spin.out 2>&1 &&
      gcc "$opt" -w "${cc[@]}" -o pan pan.c >gcc.out 2>&1 &&
      timeout 900 ./pan "${pan_opts[@]}" >"$out" 2>&1
  ) || true
  local errors states complete=yes result
  touch "$out"
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -1)
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$out" | head -1)
  grep -q "Search not completed" "$out" 2>/dev/null && complete=no
  if [[ -z $errors ]]; then
    result="FAIL (no result; see spin.out, gcc.out)"
  elif [[ $expect == holds && $errors == 0 && $complete == yes ]]; then
    result="pass: holds"
  elif [[ $expect == holds ]]; then
    result="FAIL: $(grep -m1 -E 'pan:[0-9]+:|Search not completed' "$out" | sed 's/^pan:[0-9]*: *//')"
  elif [[ $errors != 0 ]]; then
    result="pass: caught ($(grep -m1 -E '^pan:[0-9]+:' "$out" | sed 's/^pan:[0-9]*: *//' | cut -c1-60))"
  else
    result="FAIL: not caught"
  fi
  printf '%-34s %-18s %12s states %5ds  %s\n' "$name" "$kind" "${states:-?}" \
    $((SECONDS - start)) "$result" >"$work/$name.line"
}

runs=(
  # The properties, on the model as designed: callers run the bodies marked
  # for them (the default build), and with CALLERS_OFF (QUARROW_CALLER_RUNS=OFF).
  # The longest first, so that the lanes end together. safety_3_connections
  # has the bounds of the run that found a command the handler took from its
  # queue ending its answer before the handler waited again; the promise now
  # holds there too (docs/model.md).
  "safety_enomem_stalls holds safety -DNC=2 -DENOMEM_FAILS=2"
  "safety_3_connections holds safety -DNC=3"
  "safety_sigint_monitor holds safety -DNC=2 -DEAGER_SIGINT -DSIGINTS=2"
  "safety_full_lists holds safety -DNC=4 -DLINGERING=0 -DLIST_CAPACITY=1"
  "safety_callers_off holds safety -DNC=3 -DCALLERS_OFF"
  "sigint_stops_monitor holds sigint_stops -DNC=2 -DEAGER_SIGINT -DSIGINTS=2"
  "sigint_stops holds sigint_stops -DNC=2"
  "requests_answered holds requests_answered -DNC=3 -DNO_SIGINT"
  "requests_answered_stalls holds requests_answered -DNC=2 -DNO_SIGINT -DENOMEM_FAILS=2"
  "requests_answered_full_lists holds requests_answered -DNC=3 -DNO_SIGINT -DLIST_CAPACITY=1"
  "requests_answered_callers_off holds requests_answered -DNC=3 -DNO_SIGINT -DCALLERS_OFF"
  # Seeded faults.
  "fault_split_try_call caught safety -DNC=3 -DFAULT_SPLIT_TRY_CALL"
  "fault_lost_abort caught safety -DNC=3 -DFAULT_LOST_ABORT"
  "fault_stop_order caught safety -DNC=3 -DFAULT_STOP_ORDER"
  "fault_early_copy caught requests_answered -DNC=3 -DNO_SIGINT -DFAULT_EARLY_COPY"
  "fault_abort_outside_lock caught safety -DNC=3 -DFAULT_ABORT_OUTSIDE_LOCK"
  "fault_offer_by_move caught safety -DNC=3 -DFAULT_OFFER_BY_MOVE"
  "fault_close_before_release caught safety -DNC=2 -DEAGER_SIGINT -DSIGINTS=2 -DFAULT_CLOSE_BEFORE_RELEASE"
  "fault_detached_watcher caught safety -DNC=3 -DFAULT_DETACHED_WATCHER"
  "fault_no_end caught safety -DNC=3 -DFAULT_NO_END"
  "fault_close_outside_command caught safety -DNC=3 -DFAULT_CLOSE_OUTSIDE_COMMAND"
  "fault_stall_retry_sleeps caught requests_answered -DNC=2 -DNO_SIGINT -DENOMEM_FAILS=2 -DFAULT_STALL_RETRY_SLEEPS"
  "fault_run_when_closed caught safety -DNC=3 -DFAULT_RUN_WHEN_CLOSED"
  "fault_no_guards caught safety -DNC=4 -DLINGERING=0 -DLIST_CAPACITY=1 -DFAULT_NO_GUARDS"
  "fault_stop_during_body caught safety -DNC=3 -DFAULT_STOP_DURING_BODY"
  "fault_deadline_not_moved caught safety -DNC=4 -DLINGERING=0 -DLIST_CAPACITY=1 -DFAULT_DEADLINE_NOT_MOVED"
  "fault_end_before_reopen caught safety -DNC=3 -DFAULT_END_BEFORE_REOPEN"
  "fault_owner_runs_queued caught safety -DNC=3 -DFAULT_OWNER_RUNS_QUEUED"
  "fault_lines_after_act caught safety -DNC=3 -DFAULT_LINES_AFTER_ACT"
  # Limits of the design with connections that never stop coming, which
  # bound the liveness property (docs/model.md): Spin must show them.
  "limit_endless_queued caught queued_answered -DNC=3 -DNO_SIGINT -DENDLESS"
  "limit_endless_listed caught taken_answered -DNC=2 -DNO_SIGINT -DENDLESS"
)

lanes=2
available_kb=$(sed -n 's/^MemAvailable: *\([0-9]*\) kB/\1/p' /proc/meminfo)
if (($(nproc) >= 8 && ${available_kb:-0} >= 16 * 1024 * 1024)); then lanes=4; fi

jobs_running=0
for run_args in "${runs[@]}"; do
  # shellcheck disable=SC2086 # the words are the run's arguments
  run $run_args &
  if ((++jobs_running >= lanes)); then
    wait -n
    ((jobs_running--))
  fi
done
wait

passed=0 failed=0
for run_args in "${runs[@]}"; do
  name=${run_args%% *}
  cat "$work/$name.line"
  if grep -q '  pass:' "$work/$name.line"; then ((++passed)); else ((++failed)); fi
done
echo "$passed passed, $failed failed"
((failed == 0))
