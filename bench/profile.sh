#!/usr/bin/env bash
# Counts what one request costs quarrow: system calls by name, sleeps (thread
# hand-offs) and CPU time per thread, context switches, migrations and page
# faults, each divided by the number of requests. The figures that
# docs/benchmarks.md gives per request come from here.
#
#   bench/profile.sh [PATH SIZE REQUESTS]     (default: /f1024 1024 5000)
#   bench/profile.sh /f67108864 67108864 40
#   CONCURRENCY=2 bench/profile.sh /f65536 65536 20000
#
# Runs quarrow (trace to /dev/null) in a private network and mount namespace
# with the same files as bench/compare.sh, as root. Needs strace; perf is used
# where it works. BUILD_DIR as for compare.sh (default build/bench, built
# beforehand). Last, TRACE_ROUNDS (3; 0 for none) interleaved rounds of the
# same load with the trace to a file and to /dev/null, quarrow started afresh
# for each run, give the req/s and server CPU per request of both and their
# ratio. CONCURRENCY (1) is the number of requests in flight.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build/bench}

if [[ ${1:-} != --inside ]]; then
  command -v strace >/dev/null || { echo "profile.sh: needs strace (apt-get install strace)" >&2; exit 1; }
  for f in "$BUILD_DIR/src/quarrow" "$BUILD_DIR/bench/load/quarrow_load"; do
    [[ -x $f ]] || { echo "profile.sh: $f is not built" >&2; exit 1; }
  done
  exec unshare --net --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
path=${1:-/f1024}
size=${2:-1024}
requests=${3:-5000}
concurrency=${CONCURRENCY:-1}
quarrow="$BUILD_DIR/src/quarrow"
load="$BUILD_DIR/bench/load/quarrow_load"
work=$(mktemp -d /tmp/quarrow-profile.XXXXXX)

mount -t tmpfs -o mode=755 tmpfs /var
mkdir -p /var/www
head -c "$size" /dev/urandom >"/var/www${path}"
ip link set lo up

qpid=
# Starts quarrow with its trace sent to $1 and waits until it listens.
start_quarrow() {
  env --default-signal=INT "$quarrow" </dev/null >"$1" 2>>"$work/quarrow.err" &
  qpid=$!
  local i
  for ((i = 0; i < 200; i++)); do ss -Hltn 'sport = :6666' | grep -q LISTEN && break; sleep 0.025; done
}
stop_quarrow() {
  [[ -n $qpid ]] || return 0
  if kill -0 "$qpid" 2>/dev/null; then
    kill -INT "$qpid"
    wait "$qpid" 2>/dev/null || true
  else
    local status=0
    wait "$qpid" 2>/dev/null || status=$?
    echo "profile.sh: quarrow ended by itself with status $status:" >&2
    cat "$work/quarrow.err" >&2
  fi
  qpid=
}
finish() {
  stop_quarrow
  rm -rf "$work"
}
trap finish EXIT
start_quarrow /dev/null

run() { "$load" --port 6666 --path "$path" --size "$size" -c "$concurrency" --requests "$1" --timeout 30 | grep -E '^(requests|rate|latency)'; }

# tid, voluntary and involuntary switches, CPU ns: one line per thread.
threads() {
  local t
  for t in "/proc/$qpid/task/"*; do
    printf '%s %s %s %s\n' "${t##*/}" \
      "$(awk '/^voluntary_ctxt/ {v = $2} /^nonvoluntary_ctxt/ {n = $2} END {print v, n}' "$t/status")" \
      "$(cut -d' ' -f1 "$t/schedstat")" "$(tr -c '[:alnum:]_\n-' _ <"$t/comm")"
  done
}

echo "== warm-up"
run $((requests < 200 ? requests : 200)) >/dev/null

echo "== $requests requests of $path ($size bytes), C=$concurrency"
threads >"$work/before"
run "$requests"
threads >"$work/after"
echo "per request, thread by thread (in the order the threads were made):"
echo "  tid      name             sleeps  preempted   CPU us"
join "$work/before" "$work/after" | awk -v n="$requests" '
  { v = ($6 - $2) / n; p = ($7 - $3) / n; c = ($8 - $4) / n / 1000; tv += v; tc += c
    printf "  %-8s %-16s %6.2f %10.2f %8.1f\n", $1, $9, v, p, c }
  END { printf "  %-25s %6.2f %10s %8.1f\n", "all", tv, "", tc }'

if perf stat -e task-clock true >/dev/null 2>&1; then
  echo "== perf stat over $requests requests, per request"
  # System calls counted by tracepoints, where the kernel has them: unlike
  # strace below, they do not slow the requests down.
  events=task-clock,context-switches,cpu-migrations,page-faults
  if [[ $(perf list tracepoint 2>/dev/null) == *raw_syscalls:sys_enter* ]]; then
    events+=,raw_syscalls:sys_enter,syscalls:sys_enter_pselect6,syscalls:sys_enter_futex,syscalls:sys_enter_writev
  fi
  perf stat -x, -e "$events" -p "$qpid" -o "$work/perf" -- \
    "$load" --port 6666 --path "$path" --size "$size" -c "$concurrency" --requests "$requests" --timeout 30 >/dev/null
  awk -F, -v n="$requests" '/^[0-9.]/ { printf "  %-30s %10.2f %s\n", $3, $1 / n, ($3 == "task-clock" ? "ms" : "") }' "$work/perf"
fi

traced=$((requests / 5 > 0 ? requests / 5 : 1))
echo "== system calls per request (strace -f -c over $traced requests; strace itself slows them down)"
strace -f -c -o "$work/strace" -p "$qpid" &
spid=$!
sleep 1
run "$traced" >/dev/null
sleep 0.3
kill -INT "$spid"
wait "$spid" 2>/dev/null || true
awk -v n="$traced" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls = $4; name = $NF; total += calls
    printf "  %-16s %8.2f\n", name, calls / n }
  END { printf "  %-16s %8.2f\n", "all", total / n }' "$work/strace"

rounds=${TRACE_ROUNDS:-3}
((rounds > 0)) || exit 0
# The CPU time of all of quarrow's threads so far, in ns.
cpu_ns() { cat "/proc/$qpid/task/"*/schedstat | awk '{ sum += $1 } END { printf "%d", sum }'; }
echo "== trace to a file against /dev/null, $rounds interleaved rounds of $requests requests"
echo "  round  trace      req/s   CPU us/req"
stop_quarrow
: >"$work/rows"
for ((round = 1; round <= rounds; round++)); do
  for target in /dev/null "$work/trace.log"; do
    start_quarrow "$target"
    run $((requests < 200 ? requests : 200)) >/dev/null
    before=$(cpu_ns)
    rate=$(run "$requests" | awk '/^rate:/ { print $2 }')
    after=$(cpu_ns)
    stop_quarrow
    name=$([[ $target == /dev/null ]] && echo null || echo file)
    cpu=$(awk -v a="$after" -v b="$before" -v n="$requests" 'BEGIN { printf "%.1f", (a - b) / n / 1000 }')
    printf '  %5d  %-6s %9s %12s\n' "$round" "$name" "$rate" "$cpu"
    echo "$round $name $rate $cpu" >>"$work/rows"
    rm -f "$work/trace.log"
  done
done
# Medians of each trace's rounds (column $2 of the rows named $1), and the
# file's against /dev/null.
median() {
  awk -v name="$1" -v column="$2" '$2 == name { print $column }' "$work/rows" | sort -g |
    awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2) }'
}
awk -v rn="$(median null 3)" -v cn="$(median null 4)" -v rf="$(median file 3)" -v cf="$(median file 4)" 'BEGIN {
  printf "  median: /dev/null %.1f req/s, %.1f us/req; file %.1f req/s, %.1f us/req\n", rn, cn, rf, cf
  printf "  file against /dev/null: %.2fx the req/s, %.2fx the CPU per request\n", rf / rn, cf / cn }'
