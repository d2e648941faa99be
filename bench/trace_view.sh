#!/usr/bin/env bash
# Does quarrow-trace keep up with the server at full speed without slowing
# it? 1 KiB at C=1 (as in compare.sh) with the server's trace through a pipe
# into the view (its rows to /dev/null, every row written), against the same
# with a reader that discards (cat >/dev/null), and, for scale, the trace
# straight to /dev/null with no reader at all. One run, interleaved rounds,
# the order turned each round, every server started afresh, all inside a
# private network and mount namespace (tmpfs over /var, loopback up).
# Prints one row per measurement, the ratios of the medians, and the median
# of the ratios within each round (the fairer figure on a shared machine).
#
# Environment: ROUNDS=N (7), SECONDS_EACH=S (2), BUILD_DIR=D (build/release,
# built beforehand with `cmake --workflow --preset release`).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}

if [[ ${1-} != --inside ]]; then
  for f in src/quarrow tools/trace_view/quarrow-trace bench/load/quarrow_load; do
    [[ -x $build/$f ]] || { echo "trace_view.sh: $build/$f is not built" >&2; exit 1; }
  done
  namespace=(unshare --net --mount --propagation private)
  ((EUID == 0)) || namespace=(unshare --user --map-root-user --net --mount --propagation private)
  exec "${namespace[@]}" bash "${BASH_SOURCE[0]}" --inside
fi

rounds=${ROUNDS:-7}
seconds_each=${SECONDS_EACH:-2}
work=$(mktemp -d /tmp/quarrow-trace-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs -o mode=755 tmpfs /var
mkdir -p /var/www
head -c 1024 /dev/urandom > /var/www/f1024
ip link set lo up

listening() { ss -Hltn "sport = :6666" | grep -q LISTEN; }

# The CPU time of a process so far, in clock ticks.
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2> /dev/null || echo 0; }
# (A reader's process id of 0 has no such file: its CPU counts as 0.)

# One measurement: the server's trace into READER (a command), the load, the
# orderly stop. Prints "rps cpu_us_per_req reader_cpu_us_per_req".
measure() {
  local reader=$1 reader_pid=0
  if [[ -n $reader ]]; then
    exec 3> >(exec bash -c "$reader" > /dev/null)
    reader_pid=$!
  else
    exec 3> /dev/null
  fi
  env --default-signal=INT "$build/src/quarrow" < /dev/null >&3 2>> "$work/server.err" &
  local server=$!
  exec 3>&-
  local i
  for ((i = 0; i < 200; i++)); do listening && break; sleep 0.025; done
  local before after out
  before=$(ticks_of "$reader_pid")
  out=$("$build/bench/load/quarrow_load" --port 6666 --path /f1024 --size 1024 -c 1 \
    --duration "$seconds_each" --warmup 0.2 --watch "$server" 2>&1)
  after=$(ticks_of "$reader_pid")
  kill -INT "$server"
  wait "$server" || echo "trace_view.sh: server status $?" >&2
  # The reader ends at the end of its input.
  for ((i = 0; i < 400 && reader_pid > 0; i++)); do
    kill -0 "$reader_pid" 2> /dev/null || break
    sleep 0.025
  done
  local line
  line=$(grep '^RESULT ' <<< "$out" | tail -n 1)
  declare -A v=()
  local key
  for key in ${line#RESULT }; do v[${key%%=*}]=${key#*=}; done
  local hz
  hz=$(getconf CLK_TCK)
  awk -v rps="${v[rps]}" -v cpu="${v[srv_cpu_us_per_req]}" -v t=$((after - before)) -v hz="$hz" \
    -v s="$seconds_each" 'BEGIN { printf "%s %s %.1f\n", rps, cpu, t / hz * 1e6 / (rps * s) }'
}

declare -A reader=([cat]="cat" [view]="$build/tools/trace_view/quarrow-trace" [null]="")
names=(cat view null)
printf '%-6s %-5s %10s %16s %18s\n' round reader "req/s" "server us/req" "reader us/req"
for ((round = 1; round <= rounds; round++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    name=${names[(k + round) % ${#names[@]}]}
    read -r rps cpu rcpu < <(measure "${reader[$name]}")
    printf '%-6s %-5s %10s %16s %18s\n' "$round" "$name" "$rps" "$cpu" "$rcpu"
    printf '%s %s %s %s %s\n' "$name" "$rps" "$cpu" "$rcpu" "$round" >> "$work/rows"
  done
done

awk '
  function median(list, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  { n[$1]++; rps[$1, n[$1]] = $2; cpu[$1, n[$1]] = $3; rcpu[$1, n[$1]] = $4; by_round[$1, $5] = $2; by_round_cpu[$1, $5] = $3; rounds = $5 }
  END {
    for (name in n) {
      for (i = 1; i <= n[name]; i++) { r[i] = rps[name, i]; c[i] = cpu[name, i]; q[i] = rcpu[name, i] }
      mr[name] = median(r, n[name]); mc[name] = median(c, n[name]); mq[name] = median(q, n[name])
      printf "median %-5s %10.0f req/s %8.1f server us/req %8.1f reader us/req\n", name, mr[name], mc[name], mq[name]
    }
    printf "ratio view/cat of the medians: req/s %.3f, server CPU per request %.3f\n", mr["view"] / mr["cat"], mc["view"] / mc["cat"]
    # The load of a shared machine drifts: each round compared within itself.
    low = 1e9
    for (i = 1; i <= rounds; i++) {
      pr[i] = by_round["view", i] / by_round["cat", i]; pc[i] = by_round_cpu["view", i] / by_round_cpu["cat", i]
      if (pr[i] < low) low = pr[i]
    }
    printf "ratio view/cat within each round: req/s median %.3f (lowest %.3f), server CPU per request median %.3f\n", median(pr, rounds), low, median(pc, rounds)
  }' "$work/rows"
