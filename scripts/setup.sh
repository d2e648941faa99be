#!/bin/sh
# Installs the Debian packages that building quarrow needs and this machine
# lacks, so that the README's commands work on a fresh Debian 12 with only
# its base system:
#   sh scripts/setup.sh server       a compiler, make and CMake: the server alone
#   sh scripts/setup.sh tests        those, and every program the test suite calls
#   sh scripts/setup.sh package      those of the server, and what building the
#                                    Debian package needs (dpkg-shlibdeps, file)
#   sh scripts/setup.sh PACKAGE...   the packages named (as the CI scripts use it)
# apt-get runs as root, through sudo when the user is not root and sudo is
# there. The three sets come without recommended packages: only what they
# name and what that depends on (cmake's recommendations alone would bring a
# hundred packages, X11 among them). Packages named one by one are installed
# as apt installs them by default, since some tools of the CI scripts may rely
# on what their packages recommend. When nothing is missing it changes
# nothing and asks for nothing.
set -eu

server_packages="cmake make g++"
# mount: the stateful test mounts its own /var; unshare and setpriv are
# util-linux's, ip is iproute2's.
test_packages="$server_packages libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux mount
  curl python3 python3-hypothesis"
package_packages="$server_packages dpkg-dev file"

recommends=
case ${1-} in
  '') echo "usage: sh scripts/setup.sh server|tests|package|PACKAGE..." >&2; exit 2 ;;
  server) set -- $server_packages; recommends=--no-install-recommends ;;
  tests) set -- $test_packages; recommends=--no-install-recommends ;;
  package) set -- $package_packages; recommends=--no-install-recommends ;;
esac

missing=
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed" \
    || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" = 0 ]; then
  as_root=
elif command -v sudo > /dev/null; then
  as_root=sudo
else
  echo "setup.sh: installing$missing needs root: run this as root (su -), or install sudo" >&2
  exit 1
fi
echo "setup.sh: installing$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $recommends $missing
