#!/usr/bin/env bash
# The README's commands as a newcomer meets them, on fresh Debian 12 roots:
# mmdebstrap's minbase variant (the essential and required packages) with the
# /etc/hosts that every installed system has. Each command is taken from
# README.md as it stands there and run as root, as on a fresh machine:
#   run      the run command (Build and run), typed into an interactive shell
#            in a terminal (tmux); a text file and a file of bytes that would
#            steer a terminal fetched with curl; Ctrl-C; then the exit status
#            0 in the shell's prompt, the view's summary on the screen and the
#            terminal's title and keypad mode as they were; then the Install
#            commands, on that root
#   test     the test command (Test), then the Install commands, on a root of
#            its own
#
# Each root is an overlay over a base tree that is made once and kept, in a
# network and mount namespace of its own: its 127.0.0.1:6666 is not the
# machine's, and apt reaches the archive that the machine's apt uses through
# slirp4netns (user-mode networking, which changes nothing on the machine).
# apt's downloads are kept between runs (apt checks each against the index
# it has just fetched); the roots start with no index, as a fresh one does.
#
# Needs root. Usage: .ci/fresh_root.sh [run|test]...   (default: both)
# FRESH_ROOT_VARIANT sets mmdebstrap's variant (minbase; apt, the most
# minimal root that has apt, finds what the README's commands miss there).
# The base tree, apt's downloads and the runs are under
# ${TMPDIR:-/tmp}/quarrow-fresh-root.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh fresh-root
cache=${TMPDIR:-/tmp}/quarrow-fresh-root
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(run test)

install_missing tmux slirp4netns curl iproute2 util-linux mount perl apt git
[[ $(id -u) == 0 ]] || fail "needs root for unshare, mounts and chroot"

run_command=$(readme_commands "Build and run")
test_command=$(readme_commands Test)
install_commands=$(readme_commands Install)
[[ -n $run_command ]] || fail "no command in README.md's Build and run section"
[[ -n $test_command ]] || fail "no command in README.md's Test section"
[[ -n $install_commands ]] || fail "no commands in README.md's Install section"

# How long the README's commands may take on a fresh root, at most: each
# installs its packages and builds first.
readonly build_limit=1800 stop_limit=60

base_hosts='127.0.0.1 localhost\n::1 localhost\n'
variant=${FRESH_ROOT_VARIANT:-minbase}

# The base tree, named after what makes it; a tree made otherwise goes.
# Cold this takes about 10 s.
make_base() {
  local sources key
  sources=/etc/apt/sources.list.d/debian.sources
  [[ -f $sources ]] || sources=/etc/apt/sources.list
  key=$( (cat "$sources" && printf '%s|%s' "$variant" "$base_hosts") | sha1sum | cut -c1-12)
  base=$cache/base-$key
  [[ -e $base/.ok ]] && return
  step "making the base tree $base (Debian bookworm, $variant)"
  rm -rf "$cache"/base-*
  "$cache/tools/usr/bin/mmdebstrap" -q --variant="$variant" \
    --customize-hook="printf '$base_hosts' > \"\$1\"/etc/hosts" \
    bookworm "$base.tmp" "$sources" || fail "mmdebstrap"
  touch "$base.tmp/.ok"
  mv "$base.tmp" "$base"
}

# --------------------------------------------------------------- a root ---

holder='' slirp='' socket='' work=''

# A fresh root over the base tree, in namespaces that `holder` keeps, with
# the source tree in /root/quarrow as a clone has it.
open_root() {
  local name=$1 i
  work=$(mktemp -d "$cache/run-$name.XXXXXX")
  root=$work/root
  mkdir "$work"/{upper,scratch,root}
  unshare --net --mount --propagation private sleep infinity &
  holder=$!
  for ((i = 0; i < 100; i++)); do
    [[ $(readlink "/proc/$holder/ns/net") != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.05
  done
  slirp4netns --configure --mtu=65520 --disable-host-loopback "$holder" tap0 \
    > "$work/slirp.log" 2>&1 &
  slirp=$!
  for ((i = 0; i < 100; i++)); do
    nsenter -t "$holder" -n ip -4 -o addr show tap0 2> /dev/null | grep -q 10.0.2.100 && break
    sleep 0.1
  done
  ((i < 100)) || { cat "$work/slirp.log" >&2; fail "slirp4netns gave the root no network"; }
  mkdir -p "$cache/apt-archives"
  # shellcheck disable=SC2016  # the script's own arguments
  nsenter -t "$holder" -m -- sh -ec '
    base=$1 work=$2 archives=$3 root=$2/root
    mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/scratch" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount --bind "$archives" "$root/var/cache/apt/archives"' \
    sh "$base" "$work" "$cache/apt-archives" || fail "mounting the root"
  # slirp4netns answers name lookups there.
  echo "nameserver 10.0.2.3" | in_mounts tee "$root/etc/resolv.conf" > /dev/null
  in_mounts mkdir "$root/root/quarrow"
  git ls-files -z --cached --others --exclude-standard \
    | tar --null --files-from=- --ignore-failed-read -cf - 2> /dev/null \
    | in_mounts tar -xf - -C "$root/root/quarrow"
}

# The root's files are seen only in its mount namespace.
in_mounts() { nsenter -t "$holder" -m -- "$@"; }

# shellcheck disable=SC2317  # run by the trap and between scenarios
close_root() {
  [[ -z $socket ]] || tmux -L "$socket" kill-server 2> /dev/null || true
  [[ -z $slirp ]] || kill "$slirp" 2> /dev/null || true
  [[ -z $holder ]] || kill "$holder" 2> /dev/null || true
  [[ -z $slirp ]] || wait "$slirp" 2> /dev/null || true
  [[ -z $holder ]] || wait "$holder" 2> /dev/null || true
  [[ -z $work ]] || rm -rf "$work"
  holder='' slirp='' socket='' work=''
}
trap close_root EXIT

# The environment of a fresh login as root, with this session's locale, as
# ssh passes it on (the root has no locale of its own).
login_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
login_locale=${LANG:+LANG=$LANG}

# Runs a command in the root as root.
inside() {
  # shellcheck disable=SC2086  # the locale's assignment, or nothing
  nsenter -t "$holder" -n -m -- chroot "$root" /usr/bin/env -i HOME=/root PATH=$login_path \
    $login_locale "$@"
}

# The Install commands, in /root/quarrow of the root; apt-get's question
# about the packages that the package depends on is answered yes.
check_install() {
  local from=$EPOCHREALTIME installed
  step "the Install commands"
  inside bash -ec "cd /root/quarrow && $install_commands" < <(yes) > "$work/install.log" 2>&1 \
    || { tail -40 "$work/install.log" >&2; fail "the Install commands failed"; }
  # shellcheck disable=SC2016  # dpkg-query's field
  installed=$(inside dpkg-query -W -f='${Status}' quarrow 2>&1) || true
  [[ $installed == "install ok installed" ]] || fail "the package is not installed: $installed"
  inside quarrow --version | grep -qx 'quarrow [0-9.]*' || fail "the installed quarrow has no --version"
  inside quarrow-trace --help > /dev/null || fail "the installed quarrow-trace fails its --help"
  for built in tests bench; do
    ! inside test -e "/root/quarrow/build/package/$built" || fail "the package's build built $built"
  done
  step "installed, with the server and the view alone built, in $(seconds_since "$from") s"
}

# ------------------------------------------------------- the run command ---

pane() { tmux -L "$socket" "$@"; }
screen_text() { pane capture-pane -p -J -S - -t fresh; }

# The shell waits at its prompt: its own process has the terminal, and the
# last line on the screen is a prompt with nothing typed after it.
shell_idle() {
  [[ $(pane display-message -p -t fresh '#{pane_current_command}') == bash ]] \
    && screen_text | awk 'NF { last = $0 } END { exit !(last ~ /^fresh-root\[[0-9]+\]# *$/) }'
}

wait_idle() {
  local seconds=$1 i
  for ((i = 0; i < seconds * 10; i++)); do
    shell_idle && return 0
    sleep 0.1
  done
  return 1
}

listening_in_root() {
  nsenter -t "$holder" -n cat /proc/net/tcp | grep -q ' 0100007F:1A0A 00000000:0000 0A '
}

# A file whose bytes would set a terminal's title and switch its keypad mode
# if they reached it as they are, among every other byte value.
write_documents() {
  local i
  mkdir "$work/www"
  printf 'hello from a fresh root\n' > "$work/www/hello.txt"
  {
    printf '\033]2;fresh-root-title\007\033=\033[?1h'
    for ((i = 0; i < 64; i++)); do printf '%b' "$(printf '\\%03o' {0..255})"; done
  } > "$work/www/steer.bin"
  in_mounts cp -r "$work/www" "$root/var/www"
}

fetch() {
  nsenter -t "$holder" -n curl -sS --max-time 20 -o "$work/$1" "http://127.0.0.1:6666/$1" \
    || fail "curl could not fetch /$1"
  cmp -s "$work/www/$1" "$work/$1" || fail "/$1 did not come byte for byte"
}

check_run() {
  local from i title_before status
  open_root run
  write_documents
  socket=quarrow-fresh-root-$$
  # shellcheck disable=SC2016  # TERM and the prompt's status are the pane's
  printf 'exec nsenter -t %q -n -m -- chroot %q /usr/bin/env -i HOME=/root TERM="$TERM" PATH=%q %s PS1=%q /bin/bash --norc --noprofile -i\n' \
    "$holder" "$root" "$login_path" "$login_locale" 'fresh-root[$?]# ' > "$work/pane.sh"
  pane new-session -d -s fresh -x 200 -y 50 "bash $work/pane.sh"
  wait_idle 30 || fail "no shell prompt in the terminal: $(screen_text)"
  title_before=$(pane display-message -p -t fresh '#{pane_title}')
  pane send-keys -t fresh -l "cd /root/quarrow"
  pane send-keys -t fresh Enter
  wait_idle 30 || fail "cd /root/quarrow: $(screen_text)"

  step "typing the run command: $run_command"
  from=$EPOCHREALTIME
  pane send-keys -t fresh -l "$run_command"
  pane send-keys -t fresh Enter
  for ((i = 0; i < build_limit; i++)); do
    listening_in_root && break
    if ((i > 2)) && shell_idle; then
      screen_text | tail -40 >&2
      fail "the run command ended before the server listened"
    fi
    sleep 1
  done
  listening_in_root || fail "the server does not listen after $build_limit s: $(screen_text | tail -20)"
  step "the server listens, $(seconds_since "$from") s after the run command"

  fetch hello.txt
  fetch steer.bin
  step "fetched /hello.txt and /steer.bin with curl"
  pane send-keys -t fresh C-c
  wait_idle "$stop_limit" || fail "no prompt $stop_limit s after Ctrl-C: $(screen_text | tail -20)"
  screen_text > "$work/screen.txt"
  status=$(awk 'NF { last = $0 } END { print last }' "$work/screen.txt" | sed -n 's/^fresh-root\[\([0-9]*\)\].*/\1/p')
  [[ $status == 0 ]] || { tail -30 "$work/screen.txt" >&2; fail "exit status ${status:-unknown} after Ctrl-C"; }
  [[ $(pane display-message -p -t fresh '#{pane_title}') == "$title_before" ]] \
    || fail "the terminal's title was changed"
  [[ $(pane display-message -p -t fresh '#{keypad_flag}#{keypad_cursor_flag}') == 00 ]] \
    || fail "the terminal's keypad mode was changed"
  grep -aqE '^ *answered +2( |$)' "$work/screen.txt" \
    || { tail -30 "$work/screen.txt" >&2; fail "no summary of 2 answers on the screen"; }
  step "Ctrl-C: exit status 0, the view's summary shown, the terminal as it was"
  pane kill-server
  socket=''

  check_install
  close_root
}

# ------------------------------------------------------ the test command ---

check_test() {
  local from=$EPOCHREALTIME
  open_root test
  step "running the test command: $test_command"
  inside bash -c "cd /root/quarrow && $test_command" < /dev/null > "$work/test.log" 2>&1 \
    || { tail -60 "$work/test.log" >&2; fail "the test command failed"; }
  grep -a -e 'tests passed' -e 'tests failed out of' "$work/test.log" | tail -1
  # A suite skipped for want of something on the root would hide its faults.
  grep -a '(Skipped)$' "$work/test.log" | sed 's/^/skipped: /' || true
  step "the test command passed in $(seconds_since "$from") s"
  check_install
  close_root
}

mkdir -p "$cache"
exec {lock}> "$cache/lock"
flock "$lock"
# What a run that was killed left; the lock keeps every other run out.
rm -rf "$cache"/run-*
unpack_debian_packages "$cache/tools" mmdebstrap
make_base
for scenario in "${scenarios[@]}"; do
  case $scenario in
    run) check_run ;;
    test) check_test ;;
    *) fail "no scenario $scenario (run, test)" ;;
  esac
done
step "the README's commands work on a fresh root"
