#!/usr/bin/env bash
# Counts what one request costs quarrow: system calls by name, sleeps (thread
# hand-offs) and CPU time per thread, context switches, migrations and page
# faults, each divided by the number of requests. The figures that
# docs/benchmarks.md gives per request come from here.
#
#   bench/profile.sh [PATH SIZE REQUESTS]     (default: /f1024 1024 5000)
#   bench/profile.sh /f67108864 67108864 40
#
# Runs quarrow (trace to /dev/null) in a private network and mount namespace
# with the same files as bench/compare.sh, as root. Needs strace; perf is used
# where it works. BUILD_DIR as for compare.sh (default build/bench, built
# beforehand).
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
quarrow="$BUILD_DIR/src/quarrow"
load="$BUILD_DIR/bench/load/quarrow_load"
work=$(mktemp -d /tmp/quarrow-profile.XXXXXX)

mount -t tmpfs -o mode=755 tmpfs /var
mkdir -p /var/www
head -c "$size" /dev/urandom >"/var/www${path}"
ip link set lo up

env --default-signal=INT "$quarrow" </dev/null >/dev/null 2>"$work/quarrow.err" &
qpid=$!
finish() {
  if kill -0 "$qpid" 2>/dev/null; then
    kill -INT "$qpid"
    wait "$qpid" 2>/dev/null || true
  else
    local status=0
    wait "$qpid" 2>/dev/null || status=$?
    echo "profile.sh: quarrow ended by itself with status $status:" >&2
    cat "$work/quarrow.err" >&2
  fi
  rm -rf "$work"
}
trap finish EXIT
for ((i = 0; i < 200; i++)); do ss -Hltn 'sport = :6666' | grep -q LISTEN && break; sleep 0.025; done

run() { "$load" --port 6666 --path "$path" --size "$size" -c 1 --requests "$1" --timeout 30 | grep -E '^(requests|rate|latency)'; }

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

echo "== $requests requests of $path ($size bytes), C=1"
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
    "$load" --port 6666 --path "$path" --size "$size" -c 1 --requests "$requests" --timeout 30 >/dev/null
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
