#!/usr/bin/env bash
# The program tried end to end as a user tries it: the real window on a virtual display with a
# window manager, the port typed and the start button clicked with xdotool, and real clients
# (curl, wget, Python, ab, headless Chromium, raw sockets) talking to it over 127.0.0.1 and ::1.
# Then an edit of the text box, the error box of a port that is taken, and the exit while a
# client is still connected. Prints one line per check and exits non-zero when any failed.
#
# Usage: scripts/e2e.sh   (after ./test.sh, which builds build/quolentest)
#   QUOLEN_BUILD_DIR  build tree to take the program from (default: build)
#   QUOLEN_APP        the program itself, instead of looking in the build tree
set -uo pipefail # not -e: every check runs and reports, the summary decides
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh

TIME_LIMIT=240 # seconds for the whole run; every single wait below has its own, shorter, limit
GREETING='Tere Quolen  poolt !  '

quolen_need_packages xvfb xauth openbox xdotool wmctrl x11-utils x11-xserver-utils iproute2 procps curl wget \
  python3 apache2-utils chromium libc-bin || exit 1

build=${QUOLEN_BUILD_DIR:-build}
app=${QUOLEN_APP:-$(find "$build" -maxdepth 2 -name quolentest -type f -perm -u+x 2>/dev/null | head -n 1)}
if [ -z "$app" ] || [ ! -x "$app" ]; then
  echo "e2e: no quolentest program under $build/; run ./test.sh first" >&2
  exit 1
fi

started=$(date +%s)
tmp=$(mktemp -d /tmp/quolen-e2e.XXXXXX)
pids=() # everything this script started in the background, killed on exit

# shellcheck disable=SC2317 # called by the exit trap
cleanup() {
  local p q
  exec 2>/dev/null
  for p in "${pids[@]}"; do
    for q in $(quolen_tree_pids "$p"); do kill "$q" || true; done
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" || break; sleep 0.1; done
    kill -9 "$p" || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'echo "e2e: stopped after ${TIME_LIMIT}s" >&2; exit 124' TERM
(sleep "$TIME_LIMIT" && kill -TERM $$) 2>/dev/null &
pids+=($!)

passed=0 failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }
# A file's first bytes as one readable line, for failure messages.
show() {
  if [ -s "$1" ]; then
    echo " $(python3 -c 'import sys; print(repr(open(sys.argv[1], "rb").read(int(sys.argv[2]))))' "$1" "${2:-200}")"
  else
    echo " nothing"
  fi
}
# ok when the file holds exactly the expected bytes; else the first difference.
check_bytes() {
  local name=$1 expected=$2 got=$3 extra=${4:-}
  if cmp -s "$expected" "$got"; then
    if [ -z "$extra" ]; then ok "$name"; else fail "$name" "$extra"; fi
  else
    fail "$name" "$(cmp "$expected" "$got" 2>&1 | head -n 1); got$(show "$got")${extra:+; $extra}"
  fi
}

# --- the bytes the program must send ----------------------------------------------------------
# The initial text is the greeting, the maker's address and CR LF; the window's source holds the
# line, and it must begin with the greeting.
initial_line=$(quolen_initial_reply_line)
printf '%s\r\n' "$initial_line" >"$tmp/initial.body"
# reply STATUS BODYFILE: the whole reply for a body; an empty body gives 'Content-Length: 0'.
reply() {
  printf 'HTTP/1.1 %s\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Length: %d\r\n\r\n' \
    "$1" "$(stat -c %s "$2")"
  cat "$2"
}
: >"$tmp/empty.body"
reply '200 OK' "$tmp/initial.body" >"$tmp/initial.reply"
reply '200 OK' "$tmp/empty.body" >"$tmp/empty.reply"
reply '400 Bad Request' "$tmp/empty.body" >"$tmp/400.reply"
head_of() { sed -n '1,/^\r$/p' "$1"; } # the status line and headers up to the empty line

# A raw client: sends stdin, prints everything received until the server closes. Exit status
# 0 when the server closed, 3 when it stayed silent but open for the time-out, 4 on a reset,
# 2 when no connection could be made.
cat >"$tmp/raw.py" <<'PY'
import socket, sys
host, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
request = sys.stdin.buffer.read()
try:
    s = socket.create_connection((host, port), timeout=timeout)
except OSError as e:
    print(f"connect: {e}", file=sys.stderr)
    sys.exit(2)
s.sendall(request)
data, rc = bytearray(), 0
try:
    while chunk := s.recv(65536):
        data += chunk
except socket.timeout:
    rc = 3
except ConnectionResetError:
    rc = 4
sys.stdout.buffer.write(data)
sys.exit(rc)
PY
# raw HOST PORT OUTFILE: request on stdin; prints nothing, returns the client's status.
raw() { python3 "$tmp/raw.py" "$1" "$2" "$wait_s" >"$3" 2>"$3.err"; }
closed_note() {
  case $1 in
    0) ;;
    3) echo "the connection stayed open after the reply" ;;
    4) echo "the connection was reset" ;;
    *) echo "no connection ($(cat "$2.err" 2>/dev/null))" ;;
  esac
}

# --- the display, the window manager and the program --------------------------------------------
export XDG_RUNTIME_DIR=$tmp/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "e2e: Xvfb did not start: $(tail -n 3 "$tmp/xvfb.log")" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$tmp/display")
export DISPLAY
openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
wmctrl -m >/dev/null 2>&1 || { echo "e2e: the window manager did not start in 20 s: $(tail -n 3 "$tmp/openbox.log")" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb

# start_app NAME: starts the program; sets app_pid[NAME].
declare -A app_pid
start_app() {
  QT_QPA_PLATFORM=xcb "$app" >"$tmp/$1.log" 2>&1 &
  app_pid[$1]=$!
  pids+=($!)
}
# find_window NAME TITLE-REGEX: the first visible window of that program with the title, waiting
# up to 15 s; prints its id.
find_window() {
  local w
  for _ in $(seq 150); do
    w=$(xdotool search --all --onlyvisible --pid "${app_pid[$1]}" --name "$2" 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    kill -0 "${app_pid[$1]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# wait_exit NAME SECONDS: waits for the program to end and sets exit_status; fails when it still
# runs after that time.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "${app_pid[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${app_pid[$1]}" 2>/dev/null && return 1
  wait "${app_pid[$1]}" 2>/dev/null
  exit_status=$?
}
# Window coordinates, from the layout: the panel at 6,4 carries the port field (80,13, 41x21),
# the start button (127,12, 90x25) and the text box (16,51, 529x278).
PORT_FIELD=(106 24) START_BUTTON=(172 29) TEXT_BOX=(280 190)
click_at() { # WINDOW X Y
  xdotool windowactivate --sync "$1" >/dev/null 2>&1
  xdotool mousemove --window "$1" "$2" "$3" click 1
}
# type_port WINDOW PORT, then press the start button.
start_server() {
  click_at "$1" "${PORT_FIELD[@]}"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$2"
  click_at "$1" "${START_BUTTON[@]}"
}
# listening PORT FAMILY(4|6): a listening socket on the any-address of that family.
listening() {
  if [ "$2" = 4 ]; then ss -ltnH "sport = :$1" | grep -q " 0\.0\.0\.0:$1 "; else ss -ltnH "sport = :$1" | grep -q " \[::\]:$1 "; fi
}
wait_listening() { # PORT: both families, up to 10 s
  for _ in $(seq 100); do listening "$1" 4 && listening "$1" 6 && return 0; sleep 0.1; done
  return 1
}

port=$(quolen_free_port) || exit 1
start_app main
if win=$(find_window main '^Quolen test$'); then
  ok "the window 'Quolen test' appears"
else
  fail "the window 'Quolen test' appears" "none within 15 s; $(tail -n 3 "$tmp/main.log")"
  exit 1
fi
start_server "$win" "$port"
if wait_listening "$port"; then
  ok "the start button starts the server on 0.0.0.0:$port and [::]:$port"
else
  fail "the start button starts the server on 0.0.0.0:$port and [::]:$port" "$(ss -ltnH "sport = :$port" | tr '\n' ' ')"
fi

# --- the reply, through real clients -----------------------------------------------------------
case $initial_line in
  "$GREETING"?*) ok "the initial text is the greeting and an address: '$initial_line'" ;;
  *) fail "the initial text is the greeting and an address" "'$initial_line'" ;;
esac

# Every reply check waits up to $wait_s s for the server. When it does not answer at all, they
# still run and fail, with a short wait so that the run stays short.
wait_s=4
printf 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' | raw 127.0.0.1 "$port" "$tmp/got"
if [ -s "$tmp/got" ]; then
  ok "the server answers a GET"
else
  fail "the server answers a GET" "nothing within $wait_s s; the reply checks below wait 1 s each"
  wait_s=1
fi

# curl: every method and version over both families, the bytes as received.
for host in 127.0.0.1 '[::1]'; do
  for version in 1.0 1.1; do
    for method in GET HEAD POST PUT; do
      args=() expected=$tmp/initial.reply what="whole reply" body_out=$tmp/b
      case $method in
        HEAD)
          # curl reads no body after HEAD, so only the head can be compared here (its output
          # would repeat the head); the raw client below sees the body that follows it.
          args=(-I) what="head" body_out=/dev/null
          head_of "$tmp/initial.reply" >"$tmp/initial.head"
          expected=$tmp/initial.head ;;
        POST) args=(-d 'name=value&x=%41') ;;
        PUT) args=(-X PUT -d 'name=value') expected=$tmp/empty.reply what="empty reply" ;;
      esac
      rm -f "$tmp/h" "$tmp/b"
      if curl -sS --max-time "$wait_s" "--http$version" -D "$tmp/h" -o "$body_out" "${args[@]}" \
        "http://$host:$port/path/doc.html?q=1" 2>"$tmp/curl.err"; then
        cat "$tmp/h" "$tmp/b" 2>/dev/null >"$tmp/got"
        check_bytes "curl $method HTTP/$version $host: $what" "$expected" "$tmp/got"
      else
        fail "curl $method HTTP/$version $host: $what" "$(tail -n 1 "$tmp/curl.err")"
      fi
    done
  done
done

# Raw requests: the exact bytes up to the server's close, and what curl cannot send.
for host in 127.0.0.1 ::1; do
  printf 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' | raw "$host" "$port" "$tmp/got"
  rc=$?
  check_bytes "raw GET HTTP/1.1 $host: whole reply, then closed" "$tmp/initial.reply" "$tmp/got" "$(closed_note $rc "$tmp/got")"
  printf 'HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n' | raw "$host" "$port" "$tmp/got"
  rc=$?
  check_bytes "raw HEAD HTTP/1.1 $host: the body follows the head, then closed" "$tmp/initial.reply" "$tmp/got" "$(closed_note $rc "$tmp/got")"
  printf 'GET / HTTP/1.0\r\n\r\n' | raw "$host" "$port" "$tmp/got"
  rc=$?
  check_bytes "raw GET HTTP/1.0 without Host $host: served, then closed" "$tmp/initial.reply" "$tmp/got" "$(closed_note $rc "$tmp/got")"
  printf 'GET / HTTP/1.1\r\nAccept: */*\r\n\r\n' | raw "$host" "$port" "$tmp/got"
  rc=$?
  check_bytes "raw GET HTTP/1.1 without Host $host: 400, then closed" "$tmp/400.reply" "$tmp/got" "$(closed_note $rc "$tmp/got")"
  printf 'DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n' | raw "$host" "$port" "$tmp/got"
  rc=$?
  check_bytes "raw DELETE HTTP/1.1 $host: empty reply, then closed" "$tmp/empty.reply" "$tmp/got" "$(closed_note $rc "$tmp/got")"
done

for host in 127.0.0.1 '[::1]'; do
  rm -f "$tmp/got"
  if wget -nv -T "$wait_s" -t 1 -O "$tmp/got" "http://$host:$port/" 2>"$tmp/wget.err"; then
    check_bytes "wget $host: the body" "$tmp/initial.body" "$tmp/got"
  else
    fail "wget $host: the body" "exit status $?, $(tail -n 1 "$tmp/wget.err")"
  fi
done

# Python's own HTTP client: status, reason, headers in order, body.
http_client() { # METHOD HOST
  python3 - "$1" "$2" "$port" "$tmp/initial.body" "$wait_s" <<'PY'
import http.client, sys
method, host, port, body_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
body = open(body_file, "rb").read()
c = http.client.HTTPConnection(host, port, timeout=float(sys.argv[5]))
c.request(method, "/any/path?x=1", body=b"field=value" if method == "POST" else None,
          headers={"Content-Type": "application/x-www-form-urlencoded"} if method == "POST" else {})
r = c.getresponse()
got = (r.version, r.status, r.reason, r.getheaders(), r.read())
want = (11, 200, "OK", [("Connection", "close"), ("Content-Type", "text/html; charset=ISO-8859-1"),
                        ("Content-Length", str(len(body)))], body)
if got != want:
    print(f"got {got!r}")
    sys.exit(1)
PY
}
for m in "GET 127.0.0.1" "POST ::1"; do
  read -r method host <<<"$m"
  if out=$(http_client "$method" "$host" 2>&1); then
    ok "python http.client $method $host"
  else
    fail "python http.client $method $host" "$(tail -n 1 <<<"$out")"
  fi
done

# ApacheBench: 3000 requests, 10 at a time, every one complete and of the same length.
timeout 60 ab -n 3000 -c 10 -s "$wait_s" "http://127.0.0.1:$port/" >"$tmp/ab.out" 2>&1
rc=$?
complete=$(awk '/^Complete requests:/ { print $3 }' "$tmp/ab.out")
failed_reqs=$(awk '/^Failed requests:/ { print $3 }' "$tmp/ab.out")
doc_len=$(awk '/^Document Length:/ { print $3 }' "$tmp/ab.out")
if [ "$rc" = 0 ] && [ "$complete" = 3000 ] && [ "$failed_reqs" = 0 ] && ! grep -q '^Non-2xx' "$tmp/ab.out" &&
  [ "$doc_len" = "$(stat -c %s "$tmp/initial.body")" ]; then
  ok "ab -n 3000 -c 10: Complete requests: 3000, Failed requests: 0"
else
  fail "ab -n 3000 -c 10" "exit status $rc, complete ${complete:-?}, failed ${failed_reqs:-?}, document length ${doc_len:-?}; $(tail -n 1 "$tmp/ab.out")"
fi

# A browser: the page's DOM holds the text (an HTML body without tags: the text is the body).
timeout $((wait_s * 15)) chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run --disable-extensions \
  --disable-background-networking --disable-component-update --disable-sync --disable-default-apps \
  --user-data-dir="$tmp/chromium" --dump-dom "http://127.0.0.1:$port/" >"$tmp/dom" 2>"$tmp/chromium.err"
rc=$?
if grep -qF "<body>$initial_line" "$tmp/dom"; then
  ok "chromium --dump-dom shows the text"
else
  fail "chromium --dump-dom shows the text" "exit status $rc; got$(show "$tmp/dom" 160)"
fi

# --- an edit of the text box is the next reply ------------------------------------------------
# wait_reply NAME EXPECTED-REPLY: the reply to a GET, asked for again for up to 5 s while the
# window takes in the keys just typed; ok when one is exactly the expected bytes.
wait_reply() {
  local rc=0 end=$((SECONDS + 5))
  while :; do
    printf 'GET /after-edit HTTP/1.1\r\nHost: x\r\n\r\n' | raw 127.0.0.1 "$port" "$tmp/got"
    rc=$?
    cmp -s "$2" "$tmp/got" || [ "$SECONDS" -ge "$end" ] && break
    sleep 0.2
  done
  check_bytes "$1" "$2" "$tmp/got" "$(closed_note $rc "$tmp/got")"
}
# Lower-case letters only: xdotool types a capital letter outside ASCII as the small one.
line1='Esimene rida: ä ja õ, ü ka'
line2='teine   rida ö'
# Letters missing from the virtual keyboard's map are put on free key codes first: xdotool would
# otherwise remap a key for each of them while typing, and the window may take that key press
# before it has read the new map, which loses the letter.
free_codes=$(xmodmap -pke | awk 'NF == 3 && $1 == "keycode" && $2 > 100 { print $2 }' | tail -n 4)
read -r -a codes <<<"$(echo $free_codes)"
if [ ${#codes[@]} -eq 4 ]; then
  xmodmap -e "keycode ${codes[0]} = adiaeresis" -e "keycode ${codes[1]} = otilde" \
    -e "keycode ${codes[2]} = udiaeresis" -e "keycode ${codes[3]} = odiaeresis"
  sleep 0.5
fi
printf '%s\r\n%s' "$line1" "$line2" | iconv -f UTF-8 -t ISO-8859-1 >"$tmp/edit.body"
reply '200 OK' "$tmp/edit.body" >"$tmp/edit.reply"
click_at "$win" "${TEXT_BOX[@]}"
xdotool key --clearmodifiers ctrl+a
LC_ALL=C.UTF-8 xdotool type --delay 30 "$line1"
xdotool key Return
LC_ALL=C.UTF-8 xdotool type --delay 30 "$line2"
wait_reply "an edit typed in the text box (two lines, ä õ ü ö) is the next reply, in ISO-8859-1 with CR LF" "$tmp/edit.reply"

click_at "$win" "${TEXT_BOX[@]}"
xdotool key --clearmodifiers ctrl+a BackSpace
wait_reply "the text box emptied: an empty body with 'Content-Length: 0'" "$tmp/empty.reply"

# --- the error box when the port is taken -----------------------------------------------------
taken=$(quolen_free_port "$port") || exit 1
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
print("ready", flush=True)
time.sleep(120)' "$taken" >"$tmp/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do grep -q ready "$tmp/holder.out" && break; sleep 0.1; done
title=$(basename "$app")
title=${title%.*}
start_app second
if win2=$(find_window second '^Quolen test$'); then
  start_server "$win2" "$taken"
  if box=$(find_window second "^$title\$"); then
    ok "port $taken taken: an error box titled '$title' appears"
    if listening "$taken" 6; then
      fail "port $taken taken: nothing left listening" "[::]:$taken listens"
    else
      ok "port $taken taken: nothing left listening"
    fi
    xdotool windowactivate --sync "$box" >/dev/null 2>&1
    xdotool key --clearmodifiers Return
    gone=0
    for _ in $(seq 50); do
      xdotool search --all --onlyvisible --pid "${app_pid[second]}" --name "^$title\$" >/dev/null 2>&1 || { gone=1; break; }
      sleep 0.1
    done
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    for _ in $(seq 50); do ss -ltnH "sport = :$taken" | grep -q . || break; sleep 0.1; done
    # The button is still enabled: pressed again, now that the port is free, it starts the server.
    click_at "$win2" "${START_BUTTON[@]}"
    if [ "$gone" = 1 ] && wait_listening "$taken"; then
      ok "after the error box is closed and the port freed, the button starts the server"
    else
      fail "after the error box is closed and the port freed, the button starts the server" \
        "box closed: $gone; $(ss -ltnH "sport = :$taken" | tr '\n' ' ')"
    fi
  else
    fail "port $taken taken: an error box titled '$title' appears" \
      "windows: $(xdotool search --pid "${app_pid[second]}" --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
  fi
  wmctrl -i -c "$win2"
  if wait_exit second 10; then
    rc=$exit_status
    if [ "$rc" = 0 ]; then ok "the second window closed: exit code 0"; else fail "the second window closed: exit code 0" "exit status $rc"; fi
  else
    fail "the second window closed: exit code 0" "still running 10 s after the close"
  fi
else
  fail "a second program's window appears" "$(tail -n 3 "$tmp/second.log")"
fi

# --- closing the window while clients are connected -------------------------------------------
# Two idle connections and one whose request head never ends.
exec {idle4}<>"/dev/tcp/127.0.0.1/$port" {idle6}<>"/dev/tcp/::1/$port" {partial}<>"/dev/tcp/127.0.0.1/$port" ||
  fail "three clients connect before the window is closed"
[ -z "${partial:-}" ] || printf 'GET / HTTP/1.1\r\nHost: x\r\n' >&"$partial"
sleep 0.3
held=$(ss -tnH state established "sport = :$port" | wc -l)
wmctrl -i -c "$win"
closed_at=$(date +%s%N)
if ! wait_exit main 30; then
  fail "window closed with $held clients connected: the program ends" "still running 30 s after the close"
else
  rc=$exit_status took=$((($(date +%s%N) - closed_at) / 1000000))
  if [ "$rc" = 0 ] && [ "$held" -ge 3 ]; then
    ok "window closed with $held clients connected: exit code 0 after $took ms"
  else
    fail "window closed with clients connected: exit code 0" "exit status $rc, $held connections were held"
  fi
fi
for fd in "${idle4:-}" "${idle6:-}" "${partial:-}"; do [ -z "$fd" ] || exec {fd}>&-; done

echo "e2e: $passed passed, $failed failed ($(($(date +%s) - started)) s)"
if [ "$failed" -gt 0 ]; then
  for n in main second; do
    [ -s "$tmp/$n.log" ] && { echo "--- the $n program's output (last lines):"; tail -n 10 "$tmp/$n.log"; }
  done
  exit 1
fi
exit 0
