# Shared by the CI scripts: `source .ci/lib.sh NAME` after `cd` to the root.
# NAME prefixes the script's messages.
ci_name=${1:-ci}

fail() {
  echo "$ci_name: FAILED: $*" >&2
  exit 1
}
step() { echo "$ci_name: $*"; }

# Seconds since an $EPOCHREALTIME, to a tenth.
seconds_since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }'; }

# Installs those of the named Debian packages that are missing.
install_missing() { sh scripts/setup.sh "$@"; }

# Waits until FILE holds LINE as a whole line, at most SECONDS.
wait_for_line() {
  local file=$1 line=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -aqxF -- "$line" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits at most SECONDS for the child PID to end (kills it after that) and
# sets `status` to its exit status as the shell gives it (128 + N for signal
# N). Not to be run in a subshell: only this shell can reap its child.
wait_exit() {
  local pid=$1 seconds=$2 i state
  for ((i = 0; i < seconds * 10; i++)); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [[ $state == Z || $state == gone ]] && break
    sleep 0.1
  done
  [[ $state == Z || $state == gone ]] || kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
}

# The first block of indented code lines under README.md's heading "## NAME",
# without the indent: the README's own command for that section, as it stands.
readme_commands() {
  awk -v heading="## $1" '$0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^    / { sub(/^    /, ""); print; found = 1; next }
    inside && found { exit }' README.md
}

# Unpacks the named Debian packages, as the archive that apt uses has them
# now, into DIR, without installing them: their files only. Once: DIR/.ok
# marks it done.
unpack_debian_packages() {
  local dir=$1 f
  shift
  [[ -e $dir/.ok ]] && return
  step "unpacking $* into $dir"
  rm -rf "$dir" "$dir.debs" && mkdir -p "$dir.debs"
  # apt's downloads run as _apt, which must be able to write there.
  chown _apt "$dir.debs" 2> /dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  (cd "$dir.debs" && apt-get download -qq "$@") || fail "apt-get download of $*"
  for f in "$dir".debs/*.deb; do dpkg-deb -x "$f" "$dir"; done
  rm -rf "$dir.debs"
  touch "$dir/.ok"
}
