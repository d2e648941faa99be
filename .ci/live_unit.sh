#!/usr/bin/env bash
# The unit under a real systemd: boots Debian 12's systemd in a container
# (systemd-nspawn over a root tree that mmdebstrap makes from the Debian
# archive apt already uses), installs the package in it and checks the
# service as an administrator meets it: start returns once the server
# answers, files are served byte for byte, where the trace goes (a burst, a
# 64 MiB answer, logrotate), thread placement, stop and restart in order, a
# start that fails and stops at the start limit, `dpkg -r` while it runs and
# `dpkg --purge`. The container has a network of its own: its 127.0.0.1:6666
# is not the machine's.
#
# Needs root. Usage: .ci/live_unit.sh [DEB]
#   DEB  the package to test; by default it is built in build/package as
#        .ci/package.sh builds it (QUARROW_PACKAGE_BUILD overrides the dir).
# systemd-nspawn and mmdebstrap are unpacked from Debian's packages, not
# installed; they and the root tree are kept under ${TMPDIR:-/tmp}/quarrow-live-unit.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh live-unit
cache=${TMPDIR:-/tmp}/quarrow-live-unit

# What the root tree holds besides Debian's essential packages, and what is
# done to it: no apt sources (nothing in it fetches), and the /etc/hosts of
# an installed system, without which localhost does not resolve.
rootfs_packages=systemd-sysv,dbus,adduser,curl,libstdc++6,logrotate
rootfs_hosts='127.0.0.1 localhost\n::1 localhost\n'

install_missing cmake make g++ dpkg-dev file apt perl python3 mount util-linux systemd libcurl4 mawk
[[ $(id -u) == 0 ]] || fail "needs root for unshare, mounts and cgroups"
started=$EPOCHREALTIME

# Builds the package as .ci/package.sh does and prints its path.
build_package() {
  local build_dir=${QUARROW_PACKAGE_BUILD:-$PWD/build/package} log
  log=$(mktemp)
  {
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUARROW_WERROR=ON \
      -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
      && cmake --build "$build_dir" -j"$(nproc)" \
      && (cd "$build_dir" && rm -f quarrow_*.deb && cpack -G DEB)
  } > "$log" 2>&1 || { cat "$log" >&2; fail "building the package"; }
  rm -f "$log"
  compgen -G "$build_dir/quarrow_*.deb" || fail "cpack made no quarrow_*.deb in $build_dir"
}

# systemd-nspawn (with the libsystemd-shared it was built with) and
# mmdebstrap, unpacked from the archive's current packages.
fetch_tools() { unpack_debian_packages "$cache/tools" systemd-container libsystemd-shared mmdebstrap; }

# The root tree, named after what it holds; a tree made for another list
# goes. Cold this takes about 25 s.
make_rootfs() {
  local key sources
  key=$(printf '%s|%s' "$rootfs_packages" "$rootfs_hosts" | sha1sum | cut -c1-12)
  rootfs=$cache/rootfs-$key
  [[ -e $rootfs/.ok ]] && return
  step "making the root tree $rootfs (Debian bookworm, essential + $rootfs_packages)"
  sources=/etc/apt/sources.list.d/debian.sources
  [[ -f $sources ]] || sources=/etc/apt/sources.list
  rm -rf "$cache"/rootfs-*
  # shellcheck disable=SC2016  # $1 is the hook's, the tree being made
  "$cache/tools/usr/bin/mmdebstrap" -q --variant=essential --include="$rootfs_packages" \
    --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
    --customize-hook="printf '$rootfs_hosts' > \"\$1\"/etc/hosts" \
    bookworm "$rootfs.tmp" "$sources" || fail "mmdebstrap"
  touch "$rootfs.tmp/.ok"
  mv "$rootfs.tmp" "$rootfs"
}

# The container's cgroup: on a hybrid host a directory in the named systemd
# hierarchy and one in the unified one, on a cgroup v2 host one.
make_cgroups() {
  local g=/sys/fs/cgroup name=$1
  if [[ $(stat -fc %T $g) == cgroup2fs ]]; then
    cgroups=$g/$name
  else
    [[ -d $g/unified && -d $g/systemd ]] || fail "no cgroup v2 hierarchy at $g/unified"
    cgroups="$g/systemd/$name $g/unified/$name"
  fi
  # shellcheck disable=SC2086  # a list of directories
  mkdir $cgroups
}

# Once the container's last process has ended, its cgroups go.
# shellcheck disable=SC2317  # run by the trap
remove_cgroups() {
  local d i
  for d in $cgroups; do
    for ((i = 0; i < 100; i++)); do
      [[ -z $(find "$d" -name cgroup.procs -exec cat {} + 2> /dev/null) ]] && break
      sleep 0.1
    done
    find "$d" -depth -type d -exec rmdir {} + 2> /dev/null || step "left behind: cgroup $d"
  done
}

if [[ -n ${1-} ]]; then
  deb=$(realpath "$1")
  [[ -f $deb ]] || fail "no package at $1"
else
  step "building the package"
  deb=$(build_package)
fi
step "package: $deb"

mkdir -p "$cache"
exec {lock}> "$cache/lock"
flock "$lock"
fetch_tools
make_rootfs
flock -u "$lock"

run=$(mktemp -d "${TMPDIR:-/tmp}/quarrow-live-unit.run.XXXXXX")
cgroups=''
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  [[ -z $cgroups ]] || remove_cgroups
  rm -rf "$run"
}
trap cleanup EXIT
make_cgroups "${run##*/}"

# The container's mounts live and die with a mount namespace of their own.
status=0
unshare -m --propagation private \
  bash .ci/live_unit_checks.sh "$run" "$cgroups" "$rootfs" "$deb" "$cache/tools" || status=$?
step "total $(seconds_since "$started") s"
exit "$status"
