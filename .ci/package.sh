#!/usr/bin/env bash
# Builds the Debian package from a release build of its own, checks what it
# holds, installs it on this machine with dpkg, runs the installed server in a
# private network and mount namespace (so the machine's port 6666 and
# /var/www are never touched), and removes the package again.
#
# Needs root (dpkg, unshare). Usage: .ci/package.sh
# QUARROW_PACKAGE_BUILD overrides the build directory (build/package).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh package
source_dir=$PWD
build_dir=${QUARROW_PACKAGE_BUILD:-$source_dir/build/package}

# ---------------------------------------------------------------- helpers ---



# ------------------------------------------------ inside the namespace ------
# Runs as `package.sh --inside WORKDIR` under unshare --net --mount.

if [[ ${1-} == --inside ]]; then
  work=$2
  mount -t tmpfs -o mode=0755 tmpfs /var
  mkdir -p /var/www/sub
  printf '<html><body>installed quarrow</body></html>\n' > /var/www/index.html
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 64)' > /var/www/sub/all-bytes.bin
  ip link set lo up
  # A server left running would keep the namespace alive.
  server=
  # shellcheck disable=SC2317  # run by the trap
  kill_server() { [[ -z $server ]] || kill -KILL "$server" 2>/dev/null || true; }
  trap kill_server EXIT

  # The unit's user, with no privileges: it only needs to read /var/www.
  # SIGINT starts at its default disposition, as under systemd or an
  # interactive shell (a script's background job would inherit it ignored).
  run_server() {
    env --default-signal=INT setpriv --reuid=quarrow --regid=quarrow --init-groups \
      --no-new-privs /usr/bin/quarrow > "$work/$1.out" 2> "$work/$1.err" &
    server=$!
    wait_for_line "$work/$1.out" "Waiting to accept" 10 || {
      kill -KILL "$server" 2>/dev/null || true
      cat "$work/$1.err" >&2
      fail "the installed server did not start listening"
    }
  }

  step "running /usr/bin/quarrow as user quarrow in the namespace"
  run_server orderly
  curl -sS --max-time 10 -D "$work/index.head" -o "$work/index.body" http://127.0.0.1:6666/ \
    || fail "curl could not fetch /"
  cmp -s /var/www/index.html "$work/index.body" || fail "/ did not return index.html byte for byte"
  printf 'HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n' | cmp -s - "$work/index.head" \
    || fail "unexpected header: $(cat -A "$work/index.head")"
  curl -sS --max-time 10 -o "$work/bytes.body" http://127.0.0.1:6666/sub/all-bytes.bin \
    || fail "curl could not fetch the binary file"
  cmp -s /var/www/sub/all-bytes.bin "$work/bytes.body" || fail "the binary file differs"
  status_line=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:6666/missing)
  [[ $status_line == 404 ]] || fail "/missing answered $status_line, not 404"

  kill -INT "$server"
  wait_exit "$server" 20
  server=
  [[ $status == 0 ]] || fail "exit status $status after SIGINT, expected 0"
  for line in "start of server" "Binded" "Listening" "Accepted" "Handled by listener" \
    "Closed socket" "SIGINT handled" "stop command, stopping dispatcher" "end of server"; do
    grep -aqxF -- "$line" "$work/orderly.out" || fail "trace line missing: $line"
  done
  [[ $(grep -acxF "exit watcher" "$work/orderly.out") == 2 ]] || fail "not both watchers ended"
  [[ ! -s $work/orderly.err ]] || fail "standard error not empty: $(cat "$work/orderly.err")"
  step "orderly stop: exit status 0, trace complete"

  # The installed view of that trace: lanes, the file's bytes escaped, counts.
  /usr/bin/quarrow-trace --lanes=prefix --colour=never "$work/orderly.out" > "$work/view.out" \
    || fail "quarrow-trace failed on the trace"
  [[ $(grep -acxF "listener   │ Accepted" "$work/view.out") == 3 ]] \
    || fail "the view does not show the 3 connections in the listener's lane"
  grep -aqF 'handler    │ Contents: [16,384 bytes] \x00\x01\x02' "$work/view.out" \
    || fail "the view does not show the binary file escaped"
  grep -aqE '^  answered +3$' "$work/view.out" || fail "the view's summary does not count 3 answers"
  ! grep -aq $'\x1b' "$work/view.out" || fail "an escape byte reached the view's output"
  step "quarrow-trace: lanes, escaped contents and counts"

  # Without KillSignal=SIGINT a service manager's SIGTERM ends it at once.
  run_server terminated
  kill -TERM "$server"
  wait_exit "$server" 20
  server=
  [[ $status == $((128 + 15)) ]] || fail "status $status after SIGTERM, expected death by signal"
  ! grep -aqxF -e "SIGINT handled" -e "end of server" "$work/terminated.out" \
    || fail "SIGTERM ran the orderly stop"
  step "SIGTERM: ended at once"
  exit 0
fi

# ------------------------------------------------------------- on the host ---

# logrotate, which the package recommends: systemd-analyze verify checks
# that the rotation's unit can run it.
install_missing cmake make g++ dpkg-dev file adduser iproute2 util-linux curl man-db groff-base python3 \
  lintian logrotate
[[ $(id -u) == 0 ]] || fail "needs root for dpkg and unshare"

work=$(mktemp -d /tmp/quarrow-package.XXXXXX)
cleanup() {
  if dpkg-query -W -f='${Status}' quarrow 2>/dev/null | grep -q "installed"; then
    dpkg --purge quarrow > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for page in man/quarrow.1 man/quarrow-trace.1; do
  roff_warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff $page: $roff_warnings"
  [[ -z $roff_warnings ]] || fail "$page has roff warnings: $roff_warnings"
done

step "building the package in $build_dir"
rm -f "$build_dir"/quarrow_*.deb
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUARROW_WERROR=ON \
  -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr > "$work/configure.log" \
  || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build_dir" -j"$(nproc)" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
(cd "$build_dir" && cpack -G DEB > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$build_dir/quarrow_${version}_${arch}.deb
[[ -n $version && -f $deb ]] || fail "no package named quarrow_<version>_<arch>.deb: $(ls "$build_dir")"
step "built $(basename "$deb")"

# What the package holds.
dpkg-deb --contents "$deb" | awk '{print $6}' > "$work/contents"
for path in ./usr/bin/quarrow ./usr/share/man/man1/quarrow.1.gz ./usr/bin/quarrow-trace \
  ./usr/share/man/man1/quarrow-trace.1.gz \
  ./usr/lib/systemd/system/quarrow.service ./usr/libexec/quarrow/wait-listening \
  ./usr/lib/systemd/system/quarrow-logrotate.timer ./usr/lib/systemd/system/quarrow-logrotate.service \
  ./usr/share/doc/quarrow/copyright ./usr/share/doc/quarrow/changelog.gz \
  ./etc/logrotate.d/quarrow; do
  grep -qxF "$path" "$work/contents" || fail "package lacks $path"
done
[[ $(dpkg-deb --info "$deb" conffiles) == /etc/logrotate.d/quarrow ]] \
  || fail "the logrotate rule is not the package's one conffile"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *adduser* ]] || fail "Depends is incomplete: $depends"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/quarrow.service > "$work/unit"
grep -qx 'ExecStart=/usr/bin/quarrow' "$work/unit" || fail "the unit does not start /usr/bin/quarrow"
grep -qx 'ExecStartPost=/usr/libexec/quarrow/wait-listening' "$work/unit" \
  || fail "the unit does not wait with /usr/libexec/quarrow/wait-listening"

# lintian: no error and no warning. It says it would rather not run as root;
# it only reads the package.
lintian --fail-on error,warning --display-info "$deb" > "$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
step "lintian: no error, no warning ($(grep -c '^I: ' "$work/lintian.log" || true) info tags)"

# cmake --install honours any prefix.
cmake --install "$build_dir" --prefix "$work/prefix" > /dev/null
for path in bin/quarrow share/man/man1/quarrow.1.gz bin/quarrow-trace \
  share/man/man1/quarrow-trace.1.gz lib/systemd/system/quarrow.service \
  lib/systemd/system/quarrow-logrotate.timer lib/systemd/system/quarrow-logrotate.service \
  share/doc/quarrow/copyright share/doc/quarrow/changelog.gz \
  libexec/quarrow/wait-listening etc/logrotate.d/quarrow; do
  [[ -f $work/prefix/$path ]] || fail "cmake --install did not install $path"
done
grep -qxF "ExecStart=/usr/bin/quarrow" "$work/prefix/lib/systemd/system/quarrow.service" \
  || fail "installed unit names the wrong executable"
grep -qxF "ExecStart=/usr/sbin/logrotate --wait-for-state-lock /etc/logrotate.d/quarrow" \
  "$work/prefix/lib/systemd/system/quarrow-logrotate.service" \
  || fail "the rotation's unit does not apply /etc/logrotate.d/quarrow"

step "installing with dpkg -i"
# Slim machine images tell dpkg to skip manual pages; this one is wanted.
dpkg -i --path-include=/usr/share/man/man1/quarrow.1.gz \
  --path-include=/usr/share/man/man1/quarrow-trace.1.gz "$deb" > "$work/dpkg.log" \
  || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[[ -x /usr/bin/quarrow ]] || fail "/usr/bin/quarrow is not installed"
entry=$(getent passwd quarrow) || fail "the system user quarrow was not made"
IFS=: read -r _ _ uid _ _ _ shell <<< "$entry"
((uid < 1000)) || fail "quarrow is not a system user (uid $uid)"
[[ $(stat -c '%U:%G %a' /var/log/quarrow) == "root:adm 2750" ]] \
  || fail "/var/log/quarrow is $(stat -c '%U:%G %a' /var/log/quarrow 2>&1), not root:adm 2750"
[[ $shell == */nologin || $shell == */false ]] || fail "quarrow has a login shell: $shell"
! compgen -G "/etc/systemd/system/*.wants/quarrow.service" > /dev/null \
  || fail "the package enabled its unit"

page=$(man -w quarrow) || fail "man -w finds no page for quarrow"
[[ $page == /usr/share/man/man1/quarrow.1* ]] || fail "man -w gives $page"
MANWIDTH=80 man -P cat quarrow > "$work/man.txt" 2>&1 || fail "man quarrow: $(cat "$work/man.txt")"
grep -q "port 6666" "$work/man.txt" || fail "man quarrow shows another page"
step "man -w quarrow: $page"
[[ -x /usr/bin/quarrow-trace ]] || fail "/usr/bin/quarrow-trace is not installed"
page=$(man -w quarrow-trace) || fail "man -w finds no page for quarrow-trace"
[[ $page == /usr/share/man/man1/quarrow-trace.1* ]] || fail "man -w quarrow-trace gives $page"

if command -v systemd-analyze > /dev/null; then
  # verify reads the unit, checks ExecStart and the man page it points to.
  (cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify \
    /usr/lib/systemd/system/quarrow.service /usr/lib/systemd/system/quarrow-logrotate.timer \
    /usr/lib/systemd/system/quarrow-logrotate.service) || fail "systemd-analyze verify"
  exposure=$(cd "$work" && systemd-analyze security --offline=true --no-pager \
    /usr/lib/systemd/system/quarrow.service | sed -n 's/.*Overall exposure level[^:]*: \([0-9.]*\).*/\1/p')
  step "systemd-analyze verify: clean; exposure level $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 2.0) }' \
    || fail "the unit's sandbox has weakened: exposure $exposure"
else
  step "systemd-analyze not present: unit not verified"
fi

unshare --net --mount -- bash "$0" --inside "$work"

step "removing with dpkg -r"
dpkg -r quarrow > "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[[ ! -e /usr/bin/quarrow && ! -e /usr/bin/quarrow-trace && ! -e /usr/lib/systemd/system/quarrow.service \
  && ! -e /usr/lib/systemd/system/quarrow-logrotate.timer ]] || fail "dpkg -r left files behind"
! man -w quarrow > /dev/null 2>&1 || fail "the manual page is still found"
dpkg --purge quarrow > "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
! getent passwd quarrow > /dev/null || fail "purge left the system user"
[[ ! -e /var/log/quarrow && ! -e /etc/logrotate.d/quarrow ]] || fail "purge left the trace or its rule"
step "package built, installed, run and removed: all checks passed"
