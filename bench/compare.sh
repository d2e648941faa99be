#!/usr/bin/env bash
# Runs quarrow side by side with nginx (one worker), lighttpd and busybox httpd
# under one load generator (bench/load), and writes the results:
#   bench/results/latest.tsv   one row per measurement
#   bench/results/latest.md    the tables (also copied into docs/benchmarks.md)
#   bench/results/latest.log   everything the load generator printed
#   docs/bench-*.png           the plots
#
# Everything runs inside one private network and mount namespace: a tmpfs over
# /var holds the files served from /var/www, and the servers listen on that
# namespace's own loopback, so nothing of the machine's /var or ports is
# touched. quarrow takes no arguments and always listens on 127.0.0.1:6666;
# its peers get ports of their own. The servers are interleaved: every
# workload runs once on each server before the next starts, the order of the
# servers rotates from one round to the next, and every round starts every
# server afresh. Each run's share of steal time (/proc/stat) is recorded next
# to its figures. The loaded row (a busy host) runs 1 KiB at C=1 with one busy
# loop per processor beside the servers, started and stopped by this script.
# The two-processor row runs 1 KiB at C=1 and C=2, and 64 KiB at C=2, with
# every server and the client held to processors 0 and 1 (taskset), each
# server started afresh so held. The page row loads a page with 30 small images three times in headless
# Chromium (a fresh profile each time) and records when its load event came.
#
# Environment:
#   QUICK=1       one short round, for a smoke test (about a minute); its
#                 results go to bench/results/quick/, and docs/ is left alone
#   ROUNDS=N      rounds (3; QUICK: 1)
#   BUILD_DIR=D   build quarrow and the load generator as Release in D
#                 (default: the bench preset, build/bench)
#   SKIP_BUILD=1  use what is already built
#   SERVERS="..." a subset of: quarrow quarrow-file nginx lighttpd busybox
#   VARIANTS="LABEL=DIR ..."  more quarrows in the same interleaved run, each
#                 built beforehand in its own build directory DIR (its
#                 src/quarrow) and shown as "quarrow LABEL", trace to
#                 /dev/null; e.g. "before=/tmp/old/build sleep=build-sleep"
#   BEFORE=COMMIT the tree of COMMIT (git archive of this clone), built as
#                 Release under build/before-COMMIT and run as the variant
#                 "before", whose rows the targets table compares with the
#                 tree measured; e.g. BEFORE=cb16d30
#   WORKLOADS="..." a subset of: 1k_c1 1k_c2 1k_c8 64k_c2 64m_c1 loaded
#                 two_cpus page sweeps idle (all by default)
#   RESULTS=D     where the result files go (bench/results)
#   NO_DOCS=1     leave docs/ alone (NO_DOCS=0 with QUICK=1 writes them all the same)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench="$root/bench"

# ---------------------------------------------------------------- outside --

install_missing() {
  local packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev
                  nginx-light lighttpd busybox gnuplot-nox procps iproute2 util-linux coreutils
                  chromium)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # nginx-light is a flavour; any installed nginx binary will do.
  if command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]]; then
    local kept=()
    for p in "${missing[@]}"; do [[ $p == nginx-light ]] || kept+=("$p"); done
    missing=("${kept[@]}")
  fi
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "compare.sh: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "== installing ${missing[*]}"
  # The packages must not start their services on the machine: a policy that
  # forbids it is put in place for the install, unless one is there already.
  local policy=/usr/sbin/policy-rc.d placed=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || {
    ((placed)) && rm -f "$policy"
    exit 1
  }
  ((placed)) && rm -f "$policy"
  return 0
}

build() {
  if [[ -n ${BUILD_DIR:-} ]]; then
    cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQUARROW_WERROR=ON >/dev/null
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target quarrow quarrow_load
  else
    (cd "$root" && cmake --workflow --preset bench)
  fi
}

# The tree of commit $BEFORE, built for the variant "before".
build_before() {
  local commit=$1 dir="$root/build/before-$1"
  if [[ ! -x $dir/build/src/quarrow ]]; then
    echo "== building the tree of $commit in $dir"
    rm -rf "$dir"
    mkdir -p "$dir/source"
    git -C "$root" archive "$commit" | tar -x -C "$dir/source"
    cmake -S "$dir/source" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQUARROW_TESTS=OFF \
      -DQUARROW_BENCH=OFF >/dev/null
    cmake --build "$dir/build" -j "$(($(nproc) < 8 ? $(nproc) : 8))" --target quarrow
  fi
  VARIANTS="${VARIANTS:+$VARIANTS }before=$dir/build"
  export VARIANTS
}

outside() {
  case "$root" in
    /var|/var/*) echo "compare.sh: the tree must not lie under /var, which the run covers" >&2; exit 1 ;;
  esac
  if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    install_missing
    echo "== building"
    build
  fi
  [[ -z ${BEFORE:-} ]] || build_before "$BEFORE"
  export BUILD_DIR=${BUILD_DIR:-$root/build/bench}
  # A smoke run keeps its figures apart and leaves the documentation alone.
  if [[ ${QUICK:-0} == 1 ]]; then
    export RESULTS=${RESULTS:-$bench/results/quick}
    NO_DOCS=${NO_DOCS:-1}
  fi
  export RESULTS=${RESULTS:-$bench/results}
  mkdir -p "$RESULTS"
  local needed=("$BUILD_DIR/bench/load/quarrow_load") f v
  [[ " ${SERVERS:-quarrow} " == *" quarrow"* ]] && needed+=("$BUILD_DIR/src/quarrow")
  for v in ${VARIANTS:-}; do
    [[ $v == ?*=?* && ${v%%=*} =~ ^[A-Za-z0-9_.-]+$ ]] ||
      { echo "compare.sh: variant '$v' is not LABEL=DIR" >&2; exit 1; }
    [[ " quarrow quarrow-file nginx lighttpd busybox " != *" ${v%%=*} "* ]] ||
      { echo "compare.sh: variant label '${v%%=*}' is the name of a server" >&2; exit 1; }
    needed+=("${v#*=}/src/quarrow")
  done
  for f in "${needed[@]}"; do
    [[ -x $f ]] || { echo "compare.sh: $f is not built" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/quarrow-compare.XXXXXX)
  export WORK=$work
  trap 'rm -rf "$work"' EXIT

  local namespace=(unshare --net --mount --propagation private)
  ((EUID == 0)) || namespace=(unshare --user --map-root-user --net --mount --propagation private)
  echo "== measuring (results in $RESULTS)"
  "${namespace[@]}" bash "${BASH_SOURCE[0]}" --inside

  echo "== report"
  report
}

report() {
  local machine
  machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), Linux $(uname -r), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
  local labels="" v
  for v in ${VARIANTS:-}; do labels+="${labels:+ }${v%%=*}"; done
  awk -F'\t' -v machine="$machine" -v versions="$RESULTS/versions.txt" -v dat="$WORK" \
    -v variants="$labels" -f "$bench/compare_report.awk" "$RESULTS/latest.tsv" >"$RESULTS/latest.md"
  cat "$RESULTS/latest.md"
  if [[ ${NO_DOCS:-0} != 1 ]]; then
    mkdir -p "$root/docs"
    if command -v gnuplot >/dev/null; then
      gnuplot -e "dat='$WORK'; out='$root/docs'" "$bench/compare_plots.gp" || echo "compare.sh: gnuplot failed" >&2
    fi
    splice_docs "$root/docs/benchmarks.md" "$RESULTS/latest.md"
  fi
}

# Replaces what stands between the two markers in the document by the new tables.
splice_docs() {
  local doc=$1 tables=$2 begin='<!-- results:begin -->' end='<!-- results:end -->'
  if [[ ! -f $doc ]] || ! grep -qF "$begin" "$doc"; then
    printf '# Benchmarks\n\n%s\n%s\n' "$begin" "$end" >>"$doc"
  fi
  awk -v begin="$begin" -v end="$end" -v tables="$tables" '
    $0 == begin { print; while ((getline line < tables) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
}

# ----------------------------------------------------------------- inside --

quick=${QUICK:-0}
if [[ $quick == 1 ]]; then
  rounds=${ROUNDS:-1}; load_s=0.5; sweep_s=0.3; idle_s=2; warmup_s=0.1
else
  rounds=${ROUNDS:-3}; load_s=2; sweep_s=0.7; idle_s=5; warmup_s=0.2
fi
# A request parked in quarrow's queue is handed over only after 0.5 s without
# new connections, which may be the end of the run: the limit lets it finish.
timeout_s=30
big_requests=25          # at most, per 64 MiB run (a trace file grows by 64 MiB each)
sizes=(1024 4096 16384 65536 262144 1048576 4194304 16777216 67108864)
idle_counts=(100 900)

declare -A port=([quarrow]=6666 [quarrow-file]=6666 [nginx]=8081 [lighttpd]=8082 [busybox]=8083)
declare -A pid=()
quarrow_variant=""       # which quarrow runs now: quarrow, quarrow-file, a variant's label or none
# Every quarrow of the run: its executable, by server name (the variants by label).
declare -A quarrow_binary=()
busy_loops=()            # process ids of the loaded row's busy loops

say() { printf '%s\n' "$*" >&2; }

listening() { ss -Hltn "sport = :$1" | grep -q LISTEN; }

wait_listening() {
  local i
  for ((i = 0; i < 200; i++)); do
    listening "$1" && return 0
    sleep 0.025
  done
  return 1
}

# Ends one server that this script started, by its process id, and waits for
# it; returns its exit status (125 when it had to be killed).
stop_pid() {
  local p=$1 signal=$2 i
  kill "-$signal" "$p" 2>/dev/null || { wait "$p" 2>/dev/null; return; }
  for ((i = 0; i < 200; i++)); do
    kill -0 "$p" 2>/dev/null || { wait "$p" 2>/dev/null; return; }
    sleep 0.025
  done
  say "   $p did not end on SIG$signal; killing it"
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null
  return 125
}

make_fixture() {
  mount -t tmpfs -o mode=755 tmpfs /var
  mkdir -p /var/www
  local s
  for s in "${sizes[@]}"; do head -c "$s" /dev/urandom >"/var/www/f$s"; done
  make_page
  ip link set lo up
}

# A page of 30 small images that tells, once its load event has come, how
# long after the start of the navigation that was.
make_page() {
  local i png
  mkdir -p /var/www/page
  # A 40x30 PNG of one colour, written from its bytes (no tool needed).
  png=$(python3 -c 'import struct,zlib,sys
def chunk(t,d): return struct.pack(">I",len(d))+t+d+struct.pack(">I",zlib.crc32(t+d)&0xffffffff)
raw=b"".join(b"\0"+b"\x20\x80\x40"*40 for _ in range(30))
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n"+chunk(b"IHDR",struct.pack(">IIBBBBB",40,30,8,2,0,0,0))+chunk(b"IDAT",zlib.compress(raw))+chunk(b"IEND",b""))' | base64 -w0)
  {
    printf '<!doctype html><html><body><p id="t">waiting</p>\n'
    for ((i = 1; i <= 30; i++)); do
      base64 -d <<<"$png" >"/var/www/page/i$i.png"
      printf '<img src="i%d.png">\n' "$i"
    done
    printf '<script>addEventListener("load", () => { document.getElementById("t").textContent = "load " + Math.round(performance.now()); });</script>\n'
    printf '</body></html>\n'
  } >/var/www/page/index.html
}

write_configs() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:${port[nginx]};
    root /var/www;
  }
}
EOF
  cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "/var/www"
server.bind = "127.0.0.1"
server.port = ${port[lighttpd]}
server.errorlog = "$WORK/lighttpd-error.log"
server.upload-dirs = ( "$WORK" )
server.max-fds = 8192
server.max-connections = 4096
EOF
  : >"$WORK/busybox-httpd.conf"
}

# `held` (an array, empty by default): a command a server is started under.
held=()

start_peer() {
  local name=$1
  case $name in
    nginx) "${held[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" </dev/null \
             >>"$WORK/nginx.out" 2>&1 & ;;
    lighttpd) "${held[@]}" lighttpd -D -f "$WORK/lighttpd.conf" </dev/null >>"$WORK/lighttpd.out" 2>&1 & ;;
    busybox) "${held[@]}" busybox httpd -f -p "127.0.0.1:${port[busybox]}" -h /var/www -c "$WORK/busybox-httpd.conf" \
               </dev/null >>"$WORK/busybox.out" 2>&1 & ;;
  esac
  pid[$name]=$!
  wait_listening "${port[$name]}" || { say "   $name did not start: $(tail -n 3 "$WORK/$name.out")"; return 1; }
}

stop_quarrow() {
  [[ -n $quarrow_variant && $quarrow_variant != none ]] || return 0
  # SIGINT is quarrow's orderly stop; the script started it with SIGINT at its default.
  local status=0
  stop_pid "${pid[$quarrow_variant]}" INT || status=$?
  ((status == 0)) || say "   $quarrow_variant stopped with status $status (0 after an orderly stop)"
  printf '## %s stopped with status %s\n' "$quarrow_variant" "$status" >>"$RESULTS/latest.log"
  unset "pid[$quarrow_variant]"
  quarrow_variant=none
  : >"$WORK/trace.log"   # drops the trace file's pages before they are written back
}

# Starts quarrow with its trace sent where the variant says, unless it runs so already.
use_quarrow() {
  local variant=$1
  if [[ $quarrow_variant == "$variant" ]]; then
    kill -0 "${pid[$variant]}" 2>/dev/null && return 0
    local status=0
    wait "${pid[$variant]}" 2>/dev/null || status=$?
    say "   $variant ended by itself (status $status): $(tail -n 3 "$WORK/quarrow.err"); starting it again"
    printf '## %s ended by itself with status %s\n' "$variant" "$status" >>"$RESULTS/latest.log"
    unset "pid[$variant]"
    quarrow_variant=none
  fi
  stop_quarrow
  local i
  for ((i = 0; i < 100; i++)); do listening 6666 || break; sleep 0.05; done
  local trace=/dev/null
  [[ $variant == quarrow-file ]] && trace="$WORK/trace.log"
  # A background job of a script ignores SIGINT; quarrow gets it at its default.
  "${held[@]}" env --default-signal=INT "${quarrow_binary[$variant]}" </dev/null >"$trace" 2>>"$WORK/quarrow.err" &
  pid[$variant]=$!
  quarrow_variant=$variant
  wait_listening 6666 || { say "   quarrow did not start: $(tail -n 3 "$WORK/quarrow.err")"; return 1; }
}

ensure_server() {
  if [[ -n ${quarrow_binary[$1]:-} ]]; then
    use_quarrow "$1"
  else
    [[ -n ${pid[$1]:-} ]] && kill -0 "${pid[$1]}" 2>/dev/null
  fi
}

# The machine's steal and total clock ticks so far (the first line of /proc/stat).
cpu_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print $9, t; exit }' /proc/stat; }

# One busy loop per processor, beside the servers, for the loaded row.
start_busy_loops() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    busy_loops+=($!)
  done
}

stop_busy_loops() {
  local p
  for p in "${busy_loops[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${busy_loops[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_loops=()
}

# One run of the load generator; its RESULT line becomes a row of raw results.
measure() {
  local round=$1 server=$2 workload=$3
  shift 3
  local out status=0 steal_before total_before steal_after total_after
  read -r steal_before total_before < <(cpu_ticks)
  out=$("${load[@]}" --label "$round/$server/$workload" "$@" 2>&1) || status=$?
  read -r steal_after total_after < <(cpu_ticks)
  local steal
  steal=$(awk -v s=$((steal_after - steal_before)) -v t=$((total_after - total_before)) \
    'BEGIN { printf "%.2f", (t > 0 ? 100 * s / t : 0) }')
  record "$round" "$server" "$workload" "$status" "$out" "$*" "steal_pct=$steal"
}

record() {
  local round=$1 server=$2 workload=$3 status=$4 out=$5 args=$6 extra=${7:-}
  printf '## round %s, %s, %s: %s\n%s\n' "$round" "$server" "$workload" "$args" "$out" >>"$RESULTS/latest.log"
  local line
  line=$(grep '^RESULT ' <<<"$out" | tail -n 1 || true)
  if [[ -z $line ]]; then
    say "   $server $workload: no result (status $status): $(tail -n 1 <<<"$out")"
    return 0
  fi
  printf 'round=%s server=%s workload=%s %s %s\n' "$round" "$server" "$workload" "${line#RESULT }" "$extra" >>"$raw"
  local key
  declare -A v=()
  for key in ${line#RESULT }; do v[${key%%=*}]=${key#*=}; done
  if [[ -n ${v[rps]:-} ]]; then
    say "$(printf '   %-13s %-16s %9s req/s %8s MB/s  mean %8s us  p99 %8s us  cpu %s us/req  errors %s  slow %s  %s' \
      "$server" "$workload" "${v[rps]}" "${v[mbps]}" "${v[mean_us]}" "${v[p99_us]}" \
      "${v[srv_cpu_us_per_req]:-?}" "${v[errors]}" "${v[slow]}" "$extra")"
  else
    say "$(printf '   %-13s %-16s cpu %s ms (schedstat %s us), rss %s KiB' \
      "$server" "$workload" "${v[srv_cpu_ms]:-?}" "${v[srv_sched_us]:-?}" "${v[srv_rss_start_kib]:-?}")"
  fi
}

# The server list turned by `round` places, so that no server always runs first.
rotated() {
  local round=$1
  shift
  local list=("$@") n=$# i
  for ((i = 0; i < n; i++)); do printf '%s\n' "${list[(i + round) % n]}"; done
}

# Memory is sampled rarely, except where its peak is the point (64 MiB): the
# sampling thread shares the machine with the client and the server.
load_run() {  # round server workload path size concurrency seconds [more options]
  local round=$1 server=$2 workload=$3 path=$4 size=$5 c=$6 seconds=$7
  shift 7
  ensure_server "$server" || return 0
  measure "$round" "$server" "$workload" --port "${port[$server]}" --path "$path" --size "$size" \
    -c "$c" --duration "$seconds" --warmup "$warmup_s" --timeout "$timeout_s" \
    --watch "${pid[$server]}" --sample-ms 200 "$@"
}

wanted() { [[ " ${WORKLOADS:-1k_c1 1k_c2 1k_c8 64k_c2 64m_c1 loaded two_cpus page sweeps idle} " == *" $1 "* ]]; }

# Three loads of the page in headless Chromium, each with a fresh profile;
# each becomes a row with the load time the page itself measured.
page_run() {
  local round=$1 server=$2 i out ms
  ensure_server "$server" || return 0
  local browser=(chromium --headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --explicitly-allowed-ports=6666)
  ((EUID == 0)) && browser+=(--no-sandbox)
  for ((i = 1; i <= 3; i++)); do
    rm -rf "$WORK/profile"
    out=$(timeout 60 "${browser[@]}" --user-data-dir="$WORK/profile" --dump-dom \
      "http://127.0.0.1:${port[$server]}/page/index.html" 2>>"$WORK/chromium.err" || true)
    ms=$(sed -n 's:.*<p id="t">load \([0-9]*\)</p>.*:\1:p' <<<"$out")
    if [[ -z $ms ]]; then
      say "   $server page: no load time ($(tail -n 1 "$WORK/chromium.err"))"
      continue
    fi
    printf 'round=%s server=%s workload=page page_ms=%s\n' "$round" "$server" "$ms" >>"$raw"
    printf '## round %s.%s, %s, page: %s ms\n' "$round" "$i" "$server" "$ms" >>"$RESULTS/latest.log"
    say "$(printf '   %-13s %-16s load event after %s ms' "$server" "page ($i)" "$ms")"
  done
}

# The two-processor rows: each server started afresh held to processors 0
# and 1, and the client held there too.
two_cpus_run() {
  local round=$1 server=$2
  local started=0
  held=(taskset -c 0,1)
  if [[ -n ${quarrow_binary[$server]:-} ]]; then
    stop_quarrow
    use_quarrow "$server" && started=1
  else
    [[ -n ${pid[$server]:-} ]] && { stop_pid "${pid[$server]}" TERM || true; }
    unset "pid[$server]"
    start_peer "$server" && started=1
  fi
  held=()
  ((started)) || return 0
  load=(taskset -c 0,1 "$load_binary")
  load_run "$round" "$server" two_cpus_1k_c1 /f1024 1024 1 "$load_s"
  load_run "$round" "$server" two_cpus_1k_c2 /f1024 1024 2 "$load_s"
  load_run "$round" "$server" two_cpus_64k_c2 /f65536 65536 2 "$load_s"
  load=("$load_binary")
  if [[ -n ${quarrow_binary[$server]:-} ]]; then
    stop_quarrow
  else
    stop_pid "${pid[$server]}" TERM || true
    unset "pid[$server]"
  fi
}

# A quarrow that is not the plain one: the trace to a file, or a variant.
second_quarrow() { [[ -n ${quarrow_binary[$1]:-} && $1 != quarrow ]]; }

one_round() {
  local round=$1 s w size n
  say "== round $round of $rounds"
  local peer
  for peer in nginx lighttpd busybox; do
    if [[ " ${servers[*]} " == *" $peer "* ]]; then start_peer "$peer" || true; fi
  done

  # Idle: every fresh server at once, then each other quarrow on its own.
  if wanted idle; then
    local idle_servers=()
    for s in "${servers[@]}"; do second_quarrow "$s" || idle_servers+=("$s"); done
    [[ " ${servers[*]} " == *" quarrow "* ]] && { use_quarrow quarrow || true; }
    sleep 0.5
    local watched=() jobs=()
    for s in "${idle_servers[@]}"; do
      [[ -n ${pid[$s]:-} ]] || continue
      "${load[@]}" --label "$round/$s/idle" --watch "${pid[$s]}" --duration "$idle_s" --sample-ms 100 \
        >"$WORK/idle.$s.out" 2>&1 &
      jobs+=($!)
      watched+=("$s")
    done
    # Only these: the servers are background jobs of this shell too.
    ((${#jobs[@]} == 0)) || wait "${jobs[@]}" || true
    for s in "${watched[@]}"; do
      record "$round" "$s" idle 0 "$(cat "$WORK/idle.$s.out")" "--duration $idle_s"
    done
    for s in "${servers[@]}"; do
      second_quarrow "$s" && use_quarrow "$s" || continue
      sleep 0.5
      measure "$round" "$s" idle --watch "${pid[$s]}" --duration "$idle_s" --sample-ms 100
    done
  fi

  local order
  mapfile -t order < <(rotated "$round" "${servers[@]}")
  for w in 1k_c1 1k_c2 1k_c8 64k_c2 64m_c1; do
    wanted "$w" || continue
    for s in "${order[@]}"; do
      case $w in
        1k_c1) load_run "$round" "$s" "$w" /f1024 1024 1 "$load_s" ;;
        1k_c2) load_run "$round" "$s" "$w" /f1024 1024 2 "$load_s" ;;
        1k_c8) load_run "$round" "$s" "$w" /f1024 1024 8 "$load_s" ;;
        64k_c2) load_run "$round" "$s" "$w" /f65536 65536 2 "$load_s" ;;
        64m_c1) load_run "$round" "$s" "$w" /f67108864 67108864 1 "$load_s" --requests "$big_requests" --sample-ms 2 ;;
      esac
    done
  done

  # The loaded machine: each server is started before the busy loops, so
  # that only its requests compete with them.
  if wanted loaded; then
    for s in "${order[@]}"; do
      ensure_server "$s" || continue
      start_busy_loops
      load_run "$round" "$s" loaded_1k_c1 /f1024 1024 1 "$load_s"
      stop_busy_loops
    done
  fi

  if wanted page; then
    for s in "${order[@]}"; do [[ $s != quarrow-file ]] && page_run "$round" "$s"; done
  fi

  if wanted two_cpus; then
    for s in "${order[@]}"; do [[ $s != quarrow-file ]] && two_cpus_run "$round" "$s"; done
    for peer in nginx lighttpd busybox; do
      if [[ " ${servers[*]} " == *" $peer "* && -z ${pid[$peer]:-} ]]; then start_peer "$peer" || true; fi
    done
  fi

  # How the cost grows, for one quarrow and its peers (1 KiB and 64 MiB come from above).
  if wanted sweeps; then
    local sweepers=()
    for s in "${order[@]}"; do [[ $s != quarrow-file ]] && sweepers+=("$s"); done
    for size in "${sizes[@]}"; do
      ((size == 1024 || size == 67108864)) && continue
      for s in "${sweepers[@]}"; do
        load_run "$round" "$s" "size_$size" "/f$size" "$size" 1 "$sweep_s" --requests 2000
      done
    done
    for n in "${idle_counts[@]}"; do
      for s in "${sweepers[@]}"; do
        load_run "$round" "$s" "idleconn_$n" /f1024 1024 1 "$sweep_s" --idle "$n" --idle-settle 0.3
      done
    done
  fi

  stop_quarrow
  for peer in nginx lighttpd busybox; do
    [[ -n ${pid[$peer]:-} ]] && { stop_pid "${pid[$peer]}" TERM || true; }
    unset "pid[$peer]"
  done
  return 0
}

# The rows of the raw results, in fixed columns.
write_tsv() {
  awk '
    BEGIN {
      n = split("round server workload c size idle ok errors timeouts elapsed_s window_s rps rps_all mbps mean_us p50_us p99_us max_us all_ok slow slow_mean_us slow_max_us srv_cpu_ms srv_sched_us srv_cpu_us_per_req srv_rss_start_kib srv_rss_peak_kib srv_hwm_kib srv_anon_start_kib srv_anon_peak_kib srv_file_peak_kib srv_shmem_peak_kib srv_procs_peak steal_pct page_ms", col, " ")
      for (i = 1; i <= n; i++) printf "%s%s", col[i], (i < n ? "\t" : "\n")
    }
    {
      delete v
      for (i = 1; i <= NF; i++) { eq = index($i, "="); if (eq) v[substr($i, 1, eq - 1)] = substr($i, eq + 1) }
      for (i = 1; i <= n; i++) printf "%s%s", ((col[i] in v) ? v[col[i]] : "-"), (i < n ? "\t" : "\n")
    }' "$raw" >"$RESULTS/latest.tsv"
}

inside() {
  load_binary="$BUILD_DIR/bench/load/quarrow_load"
  load=("$load_binary")
  raw="$WORK/raw.txt"
  : >"$raw"
  : >"$RESULTS/latest.log"
  read -r -a servers <<<"${SERVERS:-quarrow quarrow-file nginx lighttpd busybox}"
  quarrow_binary=([quarrow]="$BUILD_DIR/src/quarrow" [quarrow-file]="$BUILD_DIR/src/quarrow")
  local v label
  for v in ${VARIANTS:-}; do
    label=${v%%=*}
    quarrow_binary[$label]="${v#*=}/src/quarrow"
    port[$label]=6666
    servers+=("$label")
  done

  trap 'stop_busy_loops; stop_quarrow || true; for p in "${pid[@]}"; do stop_pid "$p" TERM || true; done' EXIT
  make_fixture
  write_configs
  {
    printf 'quarrow\t%s\n' "$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
    for v in ${VARIANTS:-}; do printf 'variant:%s\t%s\n' "${v%%=*}" "${v#*=}"; done
    printf 'nginx\t%s\n' "$(nginx -v 2>&1 | sed 's|.*nginx/||')"
    printf 'lighttpd\t%s\n' "$(lighttpd -v 2>&1 | sed -n 's|^lighttpd/\([^ ]*\).*|\1|p')"
    printf 'busybox\t%s\n' "$(busybox 2>&1 | sed -n '1s/^BusyBox v\([^ ]*\).*/\1/p')"
    printf 'rounds\t%s\n' "$rounds"
    printf 'load_s\t%s\n' "$load_s"
    printf 'quick\t%s\n' "$quick"
  } >"$RESULTS/versions.txt"

  local start=$SECONDS r
  for ((r = 1; r <= rounds; r++)); do one_round "$r"; done
  write_tsv
  say "== measured in $((SECONDS - start)) s"
}

if [[ ${1:-} == --inside ]]; then
  inside
else
  outside
fi
