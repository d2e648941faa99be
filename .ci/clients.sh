#!/usr/bin/env bash
# Real clients against the real executable: curl, wget and Python's
# http.client fetch a page and a binary file byte for byte, and headless
# Chromium renders a page with a stylesheet, a script and an image. The
# server runs in a private network and mount namespace with a tmpfs over
# /var, so the machine's port 6666 and /var/www are never touched.
#
# Usage: .ci/clients.sh
#   QUARROW_EXECUTABLE  the server to test (default: a release build made in
#                       QUARROW_CLIENTS_BUILD, build/clients)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh clients
source_dir=$PWD
helper=$source_dir/tests/clients/client_check.py



# ------------------------------------------------ inside the namespace ------
# Runs as `clients.sh --inside EXECUTABLE WORKDIR` under unshare --net --mount.

if [[ ${1-} == --inside ]]; then
  executable=$2
  work=$3
  mount -t tmpfs -o mode=0755 tmpfs /var
  mkdir -p /var/www
  python3 "$helper" site /var/www
  ip link set lo up
  url=http://127.0.0.1:6666

  # SIGINT starts at its default disposition, as in an interactive shell
  # (a script's background job would inherit it ignored).
  env --default-signal=INT "$executable" > "$work/trace.out" 2> "$work/trace.err" &
  server=$!
  # shellcheck disable=SC2317  # run by the trap
  stop_server() { kill -KILL "$server" 2>/dev/null || true; }
  trap stop_server EXIT
  wait_for_line "$work/trace.out" "Waiting to accept" 10 \
    || fail "the server did not start listening: $(cat "$work/trace.err")"

  # Each client fetches the page and the binary file; both must arrive whole.
  check_same() {
    cmp -s "$1" "$2" || fail "$3: $(basename "$1") differs ($(stat -c %s "$2") of $(stat -c %s "$1") bytes)"
  }
  for file in index.html files/data.bin; do
    name=$(basename "$file")
    curl -sS --fail --max-time 20 -D "$work/curl-$name.head" -o "$work/curl-$name" "$url/$file" \
      || fail "curl could not fetch /$file"
    check_same "/var/www/$file" "$work/curl-$name" curl
    printf 'HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n' | cmp -s - "$work/curl-$name.head" \
      || fail "curl saw the header $(cat -A "$work/curl-$name.head")"

    wget -q --tries=1 --timeout=20 -O "$work/wget-$name" "$url/$file" \
      || fail "wget could not fetch /$file"
    check_same "/var/www/$file" "$work/wget-$name" wget

    python3 "$helper" fetch "/$file" "$work/python-$name" || fail "http.client could not fetch /$file"
    check_same "/var/www/$file" "$work/python-$name" http.client
  done
  step "curl, wget and http.client: page and binary file byte for byte"

  # A request longer than the server's one read (a long cookie, as browsers
  # send), and one whose headers come after the request line: the answer
  # still arrives whole and ends cleanly, not with a reset (curl exit 56).
  cookie=$(head -c 6000 /dev/zero | tr '\0' c)
  curl -sS --fail --max-time 20 -H "Cookie: $cookie" -o "$work/curl-cookie" "$url/files/data.bin" \
    || fail "curl with a 6000-byte cookie failed"
  check_same /var/www/files/data.bin "$work/curl-cookie" "curl with a long cookie"
  exec 3<> /dev/tcp/127.0.0.1/6666
  printf 'GET /files/data.bin HTTP/1.0\r\n' >&3
  sleep 0.05
  printf 'Host: x\r\n\r\n' >&3
  timeout 20 cat <&3 > "$work/split.out" || fail "a request in two writes ended in an error"
  exec 3<&-
  tail -c +41 "$work/split.out" > "$work/split.body"
  check_same /var/www/files/data.bin "$work/split.body" "a request in two writes"
  step "a 6000-byte cookie and a request in two writes: whole answers, clean ends"

  # Headless Chromium. 6666 is on the browsers' list of ports they refuse
  # (an IRC port) unless it is allowed explicitly.
  # shellcheck disable=SC2054  # the comma is part of the window size
  browser=(chromium --headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --explicitly-allowed-ports=6666
    --window-size=800,600 --hide-scrollbars --force-device-scale-factor=1)
  if [[ $(id -u) == 0 ]]; then browser+=(--no-sandbox); fi
  run_browser() {
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    timeout 120 "${browser[@]}" --user-data-dir="$profile" "$@" 2>> "$work/chromium.err" \
      || fail "chromium $1 failed: $(tail -n 5 "$work/chromium.err")"
  }

  run_browser --dump-dom "$url/" > "$work/dom.html"
  report=$(sed -n 's:.*<p id="report">\(.*\)</p>.*:\1:p' "$work/dom.html")
  step "chromium page report: $report"
  expected="image 40x30; box rgb(255, 0, 128); script ran; type text/html"
  [[ $report == "$expected" ]] || fail "chromium rendered '$report', expected '$expected'"

  run_browser --dump-dom "$url/plain.html" > "$work/plain.html"
  if ! grep -qF '<pre' "$work/plain.html" || ! grep -qF '&lt;b&gt;not&lt;/b&gt;' "$work/plain.html"; then
    fail "text that is not HTML was not shown as text: $(cat "$work/plain.html")"
  fi
  step "chromium shows a file that does not start like HTML as plain text"

  run_browser --screenshot="$work/shot.png" "$url/" > /dev/null
  [[ -s $work/shot.png ]] || fail "no screenshot"
  size=$(python3 "$helper" size "$work/shot.png")
  [[ $size == "800 600" ]] || fail "screenshot is $size, not 800 600"
  close_to() { # PNG X Y R G B: the pixel is within 3 of that colour in each channel
    python3 "$helper" near "$@" || fail "pixel ($2, $3) is $(python3 "$helper" pixel "$1" "$2" "$3"), expected $4 $5 $6"
  }
  close_to "$work/shot.png" 100 50 255 0 128  # the styled box
  close_to "$work/shot.png" 320 15 0 160 64   # the picture
  close_to "$work/shot.png" 700 500 255 255 255
  step "chromium screenshot 800x600: styled box and picture in place"

  # The browser fetched the page, its stylesheet, script and picture (the
  # trace line holds the whole request, its CR LF included).
  for path in / /style.css /app.js /pic.png; do
    grep -aqF "GET Command: GET $path HTTP/1.1"$'\r' "$work/trace.out" \
      || fail "the trace shows no request for $path"
  done

  kill -INT "$server"
  wait_exit "$server" 20
  trap - EXIT
  [[ $status == 0 ]] || fail "exit status $status after SIGINT, expected 0"
  grep -aqxF "end of server" "$work/trace.out" || fail "no 'end of server' in the trace"
  [[ ! -s $work/trace.err ]] || fail "standard error not empty: $(cat "$work/trace.err")"
  step "stopped with SIGINT: exit status 0"
  exit 0
fi

# ------------------------------------------------------------- on the host ---

install_missing cmake make g++ iproute2 util-linux curl wget python3 chromium

executable=${QUARROW_EXECUTABLE-}
if [[ -z $executable ]]; then
  build_dir=${QUARROW_CLIENTS_BUILD:-$source_dir/build/clients}
  log=$(mktemp)
  { cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUARROW_WERROR=ON \
      -DQUARROW_TESTS=OFF -DQUARROW_BENCH=OFF && cmake --build "$build_dir" -j"$(nproc)" --target quarrow; } \
    > "$log" 2>&1 || { cat "$log"; rm -f "$log"; fail "could not build the server"; }
  rm -f "$log"
  executable=$build_dir/src/quarrow
fi
[[ -x $executable ]] || fail "no executable at $executable"

work=$(mktemp -d /tmp/quarrow-clients.XXXXXX)
step "testing $executable (files in $work)"
if unshare --net --mount -- bash "$0" --inside "$executable" "$work"; then
  rm -rf "$work"
  step "all checks passed"
else
  echo "clients: trace, DOM dumps and screenshot kept in $work" >&2
  exit 1
fi
