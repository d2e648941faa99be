#!/usr/bin/env bash
# The container side of .ci/live_unit.sh, run by it in a mount namespace of
# its own: boots systemd in a container over ROOTFS, installs DEB in it and
# runs every check of the unit, each in a subshell of its own, so that one
# that fails says why and the others still run. Prints each check's result,
# its figures and how long it took; fails when any check failed.
#
# Usage: live_unit_checks.sh RUN CGROUPS ROOTFS DEB TOOLS
#   RUN      an empty work directory    CGROUPS  the container's cgroups
#   ROOTFS   the root tree (read only)  TOOLS    the unpacked systemd-nspawn
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh live-unit
run=$1 cgroups=$2 rootfs=$3 deb=$4 tools=$5
root=$run/root # the container's / as seen from here
www=$root/var/www
logs=$root/var/log/quarrow
trace=$logs/trace.log
url=http://127.0.0.1:6666
big_size=$((64 << 20))

# ----------------------------------------------------------- the container ---

nspawn='' pid1=''

# Runs a command in the container, as root, with a clean environment.
x() { nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# Polls every 0.1 s until the command succeeds, for at most SECONDS.
wait_until() {
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  until "$@"; do
    ((${EPOCHREALTIME/./} < deadline)) || return 1
    sleep 0.1
  done
}

# The container's PID 1: the child of nspawn that is PID 1 in its own PID
# namespace (nspawn's first child is a helper that goes).
find_pid1() {
  local child children
  { children=$(< "/proc/$nspawn/task/$nspawn/children"); } 2> /dev/null || return 1
  for child in $children; do
    if grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$child/status" 2> /dev/null; then
      pid1=$child
      return 0
    fi
  done
  return 1
}

# True once the system manager has booted: running, or degraded.
booted() {
  local state
  state=$(x timeout 30 systemctl is-system-running --wait 2> /dev/null) || true
  [[ $state == running || $state == degraded ]]
}

# Powers the container off (nspawn turns SIGTERM into an orderly shutdown)
# and kills what is left after 30 s.
# shellcheck disable=SC2317  # run by the trap
end_container() {
  [[ -n $nspawn ]] || return 0
  kill -TERM "$nspawn" 2> /dev/null || true
  wait_exit "$nspawn" 30
  if ((status == 128 + 9)) && [[ -n $pid1 ]]; then
    kill -KILL "$pid1" 2> /dev/null || true
  fi
}

# The unified cgroup hierarchy whatever the host has; bpf allowed, without
# which the container's systemd drops IPAddressDeny=; a network of its own.
boot_container() {
  local d libs
  for d in $cgroups; do echo $$ > "$d/cgroup.procs"; done
  mount -t tmpfs tmpfs /run # nspawn's state, gone with the namespace
  mkdir "$run"/{upper,work,root}
  mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$run/upper,workdir=$run/work" "$root"
  libs=$(dirname "$(find "$tools" -name 'libsystemd-shared-*.so' | head -n 1)")
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 LD_LIBRARY_PATH=$libs \
    "$tools/usr/bin/systemd-nspawn" -q --register=no --keep-unit --private-network \
    --system-call-filter=bpf --console=read-only -D "$root" -b < /dev/null > "$run/console" 2>&1 &
  nspawn=$!
  trap end_container EXIT
  wait_until 10 find_pid1 || { tail -n 20 "$run/console"; fail "the container did not start"; }
  wait_until 60 booted || { tail -n 20 "$run/console"; fail "systemd in the container did not boot"; }
  step "booted systemd $(x systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') in the container"
}

# The package, the document root and a unit that keeps quarrow.service
# loaded: an inactive unit that nothing refers to is unloaded at once, and
# with it go Result and ExecMain* (After= refers to it without starting it).
prepare_container() {
  mkdir -p "$www/sub"
  printf '<html><body>live quarrow</body></html>\n' > "$www/index.html"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 64)' > "$www/sub/all-bytes.bin"
  head -c "$big_size" /dev/urandom > "$www/big.bin"
  cp "$deb" "$root/root/quarrow.deb"
  x dpkg -i /root/quarrow.deb > "$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -i"; }
  x systemd-run -q --unit=keep-quarrow -p After=quarrow.service sleep infinity
}

# ---------------------------------------------------------------- helpers ---

# One property of the unit, or the four that tell how it ended.
show() { x systemctl show -P "$1" quarrow.service; }
ending() {
  x systemctl show -p ActiveState,Result,ExecMainCode,ExecMainStatus quarrow.service | sort | paste -sd ' '
}
active() { [[ $(show ActiveState) == active ]]; }
start_if_stopped() { active || x systemctl start quarrow.service || fail "systemctl start: $(ending)"; }

# 127.0.0.1:6666 in LISTEN state in the container's network.
port_listening() { x grep -q ' 0100007F:1A0A 00000000:0000 0A ' /proc/net/tcp; }

# How often LINE is in the trace as a whole line (0 without a trace).
trace_count() {
  if [[ -f $trace ]]; then grep -acxF -- "$1" "$trace" || true; else echo 0; fi
}
trace_reaches() { (($(trace_count "$1") >= $2)); }

# The journal's position now, and what came since a position as
# "IDENTIFIER[PID]: MESSAGE" lines, once journald has taken in all that is
# queued. No matches: with matches, journalctl 252 drops the first entry
# that follows --after-cursor.
cursor() { x journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
journal_since() {
  x journalctl --sync
  x journalctl -q -o short-unix --after-cursor="$1" | sed 's/^[0-9.]* [^ ]* //'
}

# What the service's processes wrote on standard error since a position:
# the trace goes to its file, so that is all they write to the journal
# (under the unit's SyslogIdentifier; other servers run here get another).
errors_since() { journal_since "$1" | sed -n 's/^quarrow\[[0-9]*\]: //p'; }
said_since() { [[ $(journal_since "$1") == *"systemd[1]: quarrow.service: $2"* ]]; }

# True when PATH comes as the bytes of the file under /var/www.
served() {
  x curl -sS --max-time 20 -o /tmp/served "$url$1" && x cmp -s /tmp/served "/var/www$1"
}

# Makes COUNT requests for PATH, at most 20 at a time (all 20 at once when
# COUNT is 20), and prints how many were answered with the file's bytes.
# Given a COMMAND, it makes them the moment the command has succeeded (and
# prints "failed" when it did not), from the same shell in the container.
answered() {
  # shellcheck disable=SC2016  # expanded in the container
  x bash -c '
    count=$1 path=$2 url=$3
    shift 3
    out=$(mktemp -d)
    for ((i = 0; i < count; i++)); do
      printf "url = \"%s%s\"\noutput = \"%s/%d\"\n" "$url" "$path" "$out" "$i"
    done > "$out.config"
    if (($#)) && ! "$@" > /dev/null 2>&1; then echo failed; exit; fi
    curl -s --no-progress-meter -Z --parallel-immediate --parallel-max 20 --max-time 30 \
      -K "$out.config" 2> /dev/null || true
    want=$(sha1sum < "/var/www$path")
    (cd "$out" && sha1sum -- * 2> /dev/null || true) | grep -c "^${want%% *} " || true
    rm -rf "$out" "$out.config"' _ "$1" "$2" "$url" "${@:3}"
}

# Every thread of the main process: its id, name and Cpus_allowed_list.
threads() {
  # shellcheck disable=SC2016  # expanded in the container
  x bash -c 'for t in /proc/$1/task/*; do
      echo "${t##*/} $(cat "$t/comm") $(sed -n "s/^Cpus_allowed_list:\s*//p" "$t/status")"
    done' _ "$(show MainPID)"
}

# Accepted lines that the journal holds from the service.
accepted_in_journal() {
  x journalctl --sync
  x journalctl -q -o cat _SYSTEMD_UNIT=quarrow.service | grep -cx Accepted || true
}

# ----------------------------------------------------------------- checks ---

# The bind probe listens, or has ended (its bind refused).
bind_probe_settled() { port_listening || [[ $(x systemctl show -P ActiveState bind-probe) != active ]]; }

# The exposure that systemd-analyze gives the unit, as .ci/package.sh
# bounds it offline. Also tells whether this systemd enforces SocketBind*:
# a server allowed port 6667 alone listens on 6666 where it does not.
check_sandbox() {
  local exposure bind=ignored
  exposure=$(x systemd-analyze security --no-pager quarrow.service \
    | sed -n 's/.*Overall exposure level for quarrow.service: \([0-9.]*\).*/\1/p')
  [[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level"
  [[ " $(show SystemCallFilter) " == *" sched_setaffinity "* ]] \
    || fail "the unit's system call filter denies sched_setaffinity"
  x systemd-run -q --unit=bind-probe -p SocketBindAllow=ipv4:tcp:6667 -p SocketBindDeny=any \
    -p StandardOutput=null -p SyslogIdentifier=bind-probe /usr/bin/quarrow
  wait_until 10 bind_probe_settled || true
  port_listening || bind=enforced
  x systemctl stop bind-probe
  x systemctl reset-failed bind-probe 2> /dev/null || true
  note "systemd-analyze security: exposure $exposure; SocketBindDeny=: $bind by this systemd"
  awk -v e="$exposure" 'BEGIN { exit !(e + 0 <= 2.0) }' || fail "exposure $exposure, more than 2.0"
}

# Right after `systemctl start` returns, 20 requests at once are all
# answered: as the unit stands, and with a server that takes 0.5 s to
# listen (a drop-in that starts it late), where a start that did not wait
# would have every one refused.
check_start_waits() {
  local dropin=$root/etc/systemd/system/quarrow.service.d n slow
  n=$(answered 20 /index.html systemctl start quarrow.service)
  [[ $n != failed ]] || fail "systemctl start quarrow: $(ending)"
  x systemctl stop quarrow.service
  mkdir -p "$dropin"
  printf '[Service]\nExecStart=\nExecStart=/bin/sh -c "sleep 0.5; exec /usr/bin/quarrow"\n' \
    > "$dropin/slow-start.conf"
  x systemctl daemon-reload
  slow=$(answered 20 /index.html systemctl start quarrow.service)
  x systemctl stop quarrow.service
  rm -r "$dropin"
  x systemctl daemon-reload
  x systemctl start quarrow.service
  note "$n of 20 requests made at once right after it were answered, $slow of 20 with a server 0.5 s late"
  ((n == 20)) || fail "systemctl start returned before the server listened: $n of 20 answered"
  ((slow == 20)) || fail "systemctl start returned before a late server listened: $slow of 20 answered"
}

check_files() {
  start_if_stopped
  served /index.html || fail "/index.html was not served byte for byte"
  served /sub/all-bytes.bin || fail "/sub/all-bytes.bin was not served byte for byte"
  [[ $(x curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/missing") == 404 ]] \
    || fail "/missing was not answered 404"
  note "/index.html and every byte value, 404 for /missing"
}

# Every connection's trace lands in trace.log, none in the journal; the
# Accepted line comes before the answer, so it is there once curl is done.
check_burst() {
  local before after journal_before journal_after n
  start_if_stopped
  before=$(trace_count Accepted)
  journal_before=$(accepted_in_journal)
  n=$(answered 3000 /index.html)
  ((n == 3000)) || fail "only $n of 3000 requests were answered"
  wait_until 10 trace_reaches Accepted $((before + 3000)) || true
  after=$(trace_count Accepted)
  journal_after=$(accepted_in_journal)
  note "$((after - before)) of 3000 connections' Accepted lines in trace.log," \
    "$((journal_after - journal_before)) in the journal"
  ((after - before == 3000)) || fail "trace.log has $((after - before)) of 3000 Accepted lines"
}

# The body arrives whole, and so does the trace's Contents line, in the
# file and not in the journal; the server traces on after it.
check_large_answer() {
  local from at closed mark differs
  start_if_stopped
  from=$(stat -c %s "$trace")
  closed=$(trace_count "Closed socket")
  mark=$(cursor)
  x curl -sS --max-time 60 -o /tmp/big.bin "$url/big.bin" || fail "curl could not fetch big.bin"
  x cmp -s /tmp/big.bin /var/www/big.bin \
    || fail "the 64 MiB body differs from the file ($(x stat -c %s /tmp/big.bin) bytes)"
  x rm -f /tmp/big.bin
  wait_until 30 trace_reaches "Closed socket" $((closed + 1)) || fail "the answer's trace did not end"
  at=$(grep -abo 'Contents: ' "$trace" | awk -F: -v from="$from" '$1 >= from && !at { at = $1 } END { print at }')
  [[ -n $at ]] || fail "no Contents line in the trace of the answer"
  differs=$(cmp -i "$((at + 10)):0" -n "$big_size" "$trace" "$www/big.bin" 2>&1) \
    || fail "the trace's Contents line (at byte $at) does not hold the file's bytes: $differs"
  served /index.html || fail "/index.html was not served after the large answer"
  [[ -z $(errors_since "$mark") ]] || fail "the server wrote to the journal: $(errors_since "$mark" | head -c 300)"
  note "body whole ($big_size bytes); its Contents line whole in trace.log; nothing in the journal"
}

# copytruncate under a server that appends: the old trace is kept,
# compressed at once, and the cut file goes on from its start, with no hole
# of zero bytes before it.
check_logrotate() {
  local kept zeros
  start_if_stopped
  x logrotate -f /etc/logrotate.d/quarrow || fail "logrotate failed"
  [[ -f $logs/trace.log.1.gz ]] || fail "logrotate left no trace.log.1.gz"
  [[ ! -e $logs/trace.log.1 ]] || fail "the rotated trace was left uncompressed"
  kept=$(gzip -dc "$logs/trace.log.1.gz" | grep -acx Accepted || true)
  served /index.html || fail "/index.html was not served after the rotation"
  wait_until 10 trace_reaches "Closed socket" 1 || fail "no trace in the cut trace.log"
  zeros=$(tr -cd '\0' < "$trace" | wc -c)
  ((zeros == 0)) || fail "the cut trace.log has $zeros zero bytes: the server's writes did not append"
  note "trace.log.1.gz keeps $kept Accepted lines; the cut trace.log goes on from its start ($(stat -c %s "$trace") bytes)"
}

# The quarrow-logrotate timer runs while the service does and stops with it,
# every quarter hour, so that the trace is cut once past 100 MiB within the
# quarter hour, not at the next daily run. Here a drop-in makes it run every
# 2 s: two 64 MiB answers take the trace past 100 MiB, and a run of the timer
# cuts it, the copy compressed. A sampler records the largest size the trace
# reached.
check_rotation_timer() {
  local dropin=$root/etc/systemd/system/quarrow-logrotate.timer.d calendar sampler peak kept
  start_if_stopped
  [[ $(x systemctl is-active quarrow-logrotate.timer) == active ]] || fail "the timer does not run with the service"
  calendar=$(x systemctl show -P TimersCalendar quarrow-logrotate.timer)
  [[ $calendar == *"OnCalendar=*-*-* *:00/15:00 "* ]] || fail "the timer's schedule: $calendar"
  x systemctl stop quarrow.service
  [[ $(x systemctl is-active quarrow-logrotate.timer) != active ]] || fail "the timer did not stop with the service"
  mkdir -p "$dropin"
  printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:0/2\nAccuracySec=1s\n' > "$dropin/often.conf"
  x systemctl daemon-reload
  x systemctl start quarrow.service
  [[ $(x systemctl is-active quarrow-logrotate.timer) == active ]] || fail "the timer did not start with the service"
  rm -f "$logs"/trace.log.*
  (while :; do stat -c %s "$trace"; sleep 0.05; done > "$run/sizes" 2> /dev/null) &
  sampler=$!
  for _ in 1 2; do
    x curl -sS --max-time 60 -o /dev/null "$url/big.bin" || fail "curl could not fetch big.bin"
  done
  wait_until 30 rotated_past $((2 * big_size)) || true
  kill "$sampler"
  wait "$sampler" 2> /dev/null || true
  peak=$(sort -n "$run/sizes" | tail -n 1)
  rm -r "$dropin"
  x systemctl daemon-reload
  x systemctl restart quarrow.service
  rotated_past $((2 * big_size)) || fail "no rotation cut the trace within 30 s (now $(stat -c %s "$trace") bytes, peak $peak)"
  [[ $(x systemctl show -P Result quarrow-logrotate.service) == success ]] \
    || fail "the rotation's unit failed: $(x systemctl show -p Result,ExecMainStatus quarrow-logrotate.service)"
  kept=$(gzip -l "$logs/trace.log.1.gz" | awk 'NR == 2 { print $2 }')
  note "the trace reached $((peak >> 20)) MiB and was cut by a run of the timer (trace.log.1.gz: $((kept >> 20)) MiB of trace);" \
    "schedule ${calendar%% ;*} }, stops and starts with the service"
}

# True once trace.log.1.gz holds at least BYTES of trace and the trace has
# been cut since (it is below 100 MiB).
rotated_past() {
  [[ -f $logs/trace.log.1.gz && ! -e $logs/trace.log.1 ]] || return 1
  (($(gzip -l "$logs/trace.log.1.gz" | awk 'NR == 2 { print $2 }') >= $1)) \
    && (($(stat -c %s "$trace") < 100 << 20))
}

# After serving requests each thread is held to one processor: the road of
# a request (the main thread among them) to one, handler 2 and its watcher to
# a second one when the unit's mask has two.
check_placement() {
  local cpus road count
  start_if_stopped
  served /index.html || fail "/index.html was not served"
  threads > "$run/threads"
  sed 's/^/    thread /' "$run/threads"
  cpus=$(awk '{ print $NF }' "$run/threads" | sort -u | paste -sd ' ')
  road=$(awk -v main="$(show MainPID)" '$1 == main { print $NF }' "$run/threads")
  count=$(awk '{ print $NF }' "$run/threads" | sort | uniq -c | awk -v road="$road" '$2 == road { print $1 }')
  note "$(wc -l < "$run/threads") threads, Cpus_allowed_list: $cpus; the road's processor $road holds $count of them"
  [[ $cpus =~ ^[0-9]+( [0-9]+)?$ ]] \
    || fail "the threads are not held to one processor each, on at most two: $cpus"
  [[ $road =~ ^[0-9]+$ ]] && ((count >= 5)) \
    || fail "the road of a request is not on one processor: $(cat "$run/threads")"
}

check_restart() {
  local old new ends n
  start_if_stopped
  old=$(show MainPID)
  ends=$(trace_count "end of server")
  n=$(answered 20 /index.html systemctl restart quarrow.service)
  [[ $n != failed ]] || fail "systemctl restart: $(ending)"
  new=$(show MainPID)
  [[ $new != 0 && $new != "$old" ]] || fail "no new main process after restart ($old, $new)"
  (($(trace_count "end of server") == ends + 1)) || fail "the old server did not stop in order"
  ((n == 20)) || fail "$n of 20 requests answered right after restart"
  note "main process $old ended in order, $new answered 20 of 20 right after"
}

# KillSignal=SIGINT: the server's orderly stop, exit status 0.
check_stop() {
  local mark ends state
  start_if_stopped
  mark=$(cursor)
  ends=$(trace_count "end of server")
  x systemctl stop quarrow.service
  state=$(ending)
  note "$state"
  [[ $state == "ActiveState=inactive ExecMainCode=1 ExecMainStatus=0 Result=success" ]] \
    || fail "not an orderly stop: $state"
  (($(trace_count "end of server") == ends + 1)) || fail "no 'end of server' in the trace"
  [[ -z $(errors_since "$mark") ]] || fail "standard error: $(errors_since "$mark" | head -c 300)"
}

# With sched_setaffinity denied again the threads keep the unit's mask, the
# server serves as before, and a refused placement is no error.
check_placement_refused() {
  local dropin=$root/etc/systemd/system/quarrow.service.d mark whole cpus
  x systemctl stop quarrow.service
  mkdir -p "$dropin"
  printf '[Service]\nSystemCallFilter=~sched_setaffinity\n' > "$dropin/no-placement.conf"
  x systemctl daemon-reload
  [[ " $(show SystemCallFilter) " != *" sched_setaffinity "* ]] \
    || fail "the drop-in did not deny sched_setaffinity"
  mark=$(cursor)
  x systemctl start quarrow.service || fail "systemctl start with the drop-in: $(ending)"
  { served /index.html && served /sub/all-bytes.bin; } || fail "not served as before with the drop-in"
  whole=$(x sed -n 's/^Cpus_allowed_list:\s*//p' /proc/1/status)
  cpus=$(threads | awk '{ print $NF }' | sort -u | paste -sd ' ')
  x systemctl stop quarrow.service
  rm -r "$dropin"
  x systemctl daemon-reload
  [[ $cpus == "$whole" ]] || fail "with sched_setaffinity denied the threads' masks are $cpus, not $whole"
  [[ -z $(errors_since "$mark") ]] || fail "standard error: $(errors_since "$mark" | head -c 300)"
  [[ $(ending) == *"ExecMainStatus=0 Result=success" ]] || fail "not an orderly stop: $(ending)"
  note "served as before, the threads kept the mask $whole, nothing on standard error"
}

# Without /var/www the service starts and runs all the same (404 for every
# path), and the journal says why once.
check_missing_root() {
  local mark said
  x systemctl stop quarrow.service
  mv "$www" "$www.away"
  mark=$(cursor)
  x systemctl start quarrow.service || fail "systemctl start without /var/www: $(ending)"
  [[ $(x curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/index.html") == 404 ]] \
    || fail "/index.html was not answered 404 without /var/www"
  x systemctl stop quarrow.service
  mv "$www.away" "$www"
  said=$(errors_since "$mark")
  [[ $said == "file_error: [2] No such file or directory (document root /var/www)" ]] \
    || fail "the journal has: ${said:-nothing}"
  [[ $(ending) == *"ExecMainStatus=0 Result=success" ]] || fail "not an orderly stop: $(ending)"
  note "404 for every path, and once in the journal: \"$said\""
}

# Once no restart is pending: failed, not auto-restart.
gave_up() { [[ $(show SubState) == failed ]]; }
message_logged() { [[ $(errors_since "$1") == *"Address already in use"* ]]; }

# Port 6666 taken by another server: the start fails at once, with the
# server's message, and Restart=on-failure (every 5 s) gives up at the start
# limit (StartLimitBurst=5 starts in 60 s) instead of trying for ever.
check_failed_start() {
  local mark began took result starts
  x systemctl stop quarrow.service
  # The start limit counts the earlier checks' starts too; it starts afresh.
  x systemctl reset-failed quarrow.service 2> /dev/null || true
  x systemd-run -q --unit=port-taker -p StandardOutput=null -p SyslogIdentifier=port-taker \
    /usr/bin/quarrow
  # shellcheck disable=SC2317  # run by the trap
  free_port() {
    x systemctl stop port-taker
    x systemctl reset-failed quarrow.service port-taker 2> /dev/null || true
  }
  trap free_port EXIT
  wait_until 10 port_listening || fail "the other server did not take port 6666"
  mark=$(cursor)
  began=$EPOCHREALTIME
  ! x systemctl start quarrow.service 2> /dev/null || fail "systemctl start succeeded with port 6666 taken"
  took=$(seconds_since "$began")
  result=$(x systemctl show -p Result,ExecMainCode,ExecMainStatus quarrow.service | sort | paste -sd ' ')
  [[ $result == "ExecMainCode=1 ExecMainStatus=1 Result=exit-code" ]] || fail "failed start: $result"
  wait_until 10 message_logged "$mark" || fail "the server's error is not in the journal"
  wait_until 60 gave_up || fail "still restarting after 60 s ($(show NRestarts) restarts)"
  said_since "$mark" "Start request repeated too quickly" || fail "it did not stop at the start limit"
  starts=$(errors_since "$mark" | grep -c 'Address already in use' || true)
  ((starts == 5)) || fail "$starts starts, not the 5 of StartLimitBurst"
  note "start failed in $took s ($result, \"$(errors_since "$mark" | head -n 1)\"); $starts starts, then the start limit"
}

# prerm stops a running service in order before its files go.
check_remove_running() {
  local pid ends mark
  x systemctl start quarrow.service || fail "systemctl start: $(ending)"
  pid=$(show MainPID)
  ends=$(trace_count "end of server")
  mark=$(cursor)
  x dpkg -r quarrow > "$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -r"; }
  ! x kill -0 "$pid" 2> /dev/null || fail "the server ($pid) still runs after dpkg -r"
  (($(trace_count "end of server") == ends + 1)) || fail "the server did not stop in order"
  said_since "$mark" "Deactivated successfully" || fail "systemd does not say the service ended successfully"
  [[ -z $(errors_since "$mark") ]] || fail "standard error: $(errors_since "$mark" | head -c 300)"
  [[ ! -e $root/usr/bin/quarrow && ! -e $root/usr/lib/systemd/system/quarrow.service ]] \
    || fail "dpkg -r left the executable or the unit"
  [[ $(x systemctl is-active quarrow-logrotate.timer) != active ]] || fail "the rotation timer still runs"
  note "the running server ended in order (trace and journal), its files and its timer went"
}

check_purge() {
  x dpkg --purge quarrow > "$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg --purge"; }
  ! x getent passwd quarrow > /dev/null || fail "the user quarrow is left"
  ! x getent group quarrow > /dev/null || fail "the group quarrow is left"
  [[ ! -e $logs ]] || fail "/var/log/quarrow is left"
  [[ ! -e $root/etc/logrotate.d/quarrow ]] || fail "/etc/logrotate.d/quarrow is left"
  note "user, group, /var/log/quarrow and the logrotate rule removed"
}

# ----------------------------------------------------------------- runner ---

passed=0 failed=0

# A check's figures, printed with its result.
note() { echo "$*" > "$run/note"; }

# Runs one check in a subshell (fail ends that check only) and prints its
# result, its note and its duration.
check() {
  local title=$1 began=$EPOCHREALTIME result=0 detail=
  rm -f "$run/note"
  set +e
  (
    set -e
    "$2"
  )
  result=$?
  set -e
  [[ ! -f $run/note ]] || detail=": $(cat "$run/note")"
  if ((result == 0)); then
    passed=$((passed + 1))
    step "ok    $title$detail ($(seconds_since "$began") s)"
  else
    failed=$((failed + 1))
    step "FAIL  $title$detail ($(seconds_since "$began") s)"
  fi
}

run_checks() {
  check "sandbox" check_sandbox
  check "start waits for the server" check_start_waits
  check "files served" check_files
  check "trace of a burst" check_burst
  check "a 64 MiB answer" check_large_answer
  check "logrotate" check_logrotate
  check "trace rotated within the quarter hour" check_rotation_timer
  check "thread placement" check_placement
  check "restart" check_restart
  check "orderly stop" check_stop
  check "placement refused" check_placement_refused
  check "no document root" check_missing_root
  check "failed start" check_failed_start
  check "dpkg -r while running" check_remove_running
  check "dpkg --purge" check_purge
  echo "live-unit: $passed passed, $failed failed"
  ((failed == 0))
}

boot_container
prepare_container
run_checks
