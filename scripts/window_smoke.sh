#!/usr/bin/env bash
# Tries the program as a user would, under a virtual display with a window manager: press the
# start button, see the port listen on IPv4 and IPv6, connect clients on both, close the window
# while they are connected, and expect exit code 0. Usage: scripts/window_smoke.sh [port]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages "${QUOLEN_BUILD_PACKAGES[@]}" xvfb xauth xdotool wmctrl openbox x11-utils iproute2
build=${QUOLEN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quolentest >/dev/null

if [ "${1:-}" != "--inside" ]; then
  exec xvfb-run -a -s '-screen 0 1024x768x24' "$0" --inside "${1:-8080}"
fi
port=$2
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
"$build/quolentest" 2>/dev/null &
app=$!
for _ in $(seq 50); do
  wid=$(xdotool search --name '^Quolen test$' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "${wid:-}" ] || { echo "FAIL: no window titled 'Quolen test'"; exit 1; }
xwininfo -id "$wid" | grep -E 'Width|Height'
# The port field (panel 6,4 + field 80,13, 41x21), then the start button (panel + 127,12, 90x25).
xdotool mousemove --window "$wid" 106 24 click --repeat 3 1 type --delay 20 "$port"
xdotool mousemove --window "$wid" 178 28 click 1
for _ in $(seq 50); do
  ss -ltn "sport = :$port" | grep -q LISTEN && break
  sleep 0.1
done
ss -ltn "sport = :$port"
ss -ltn "sport = :$port" | grep -q "0.0.0.0:$port" || { echo "FAIL: no IPv4 listener"; exit 1; }
ss -ltn "sport = :$port" | grep -q "\[::\]:$port" || { echo "FAIL: no IPv6 listener"; exit 1; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
exec 4<>"/dev/tcp/::1/$port"
sleep 0.3
ss -tn state established "sport = :$port"
wmctrl -c 'Quolen test'
start=$(date +%s%N)
set +e
wait $app
rc=$?
set -e
echo "exit code $rc, $(( ($(date +%s%N) - start) / 1000000 )) ms after the window was closed"
[ "$rc" -eq 0 ] || { echo "FAIL: exit code $rc"; exit 1; }
echo "OK"
