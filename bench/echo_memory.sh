#!/usr/bin/env bash
# Peak memory of the headless mode's --echo per byte of a form body: one POST of 50 MB of tiny
# repeated fields (a=1&...), of distinct fields (k1=v1&k2=v2&...) and of one long field, each to a
# server of its own; the peak resident size (GNU time) over the body's size.
# Usage: bench/echo_memory.sh [--program PATH] [--mb N] [--shapes 'tiny distinct long']
#   (PATH: another build, e.g. an older one)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUOLEN_BUILD_DIR:-build}/quolentest
mb=50
shapes="tiny distinct long"
while [ $# -gt 0 ]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --mb) mb=$2; shift 2 ;;
    --shapes) shapes=$2; shift 2 ;;
    *) echo "usage: $0 [--program PATH] [--mb N] [--shapes LIST]" >&2; exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$mb" <<'PY'
import sys
folder, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
open(folder + "/tiny", "wb").write(b"a=1&" * (size // 4))
parts, count, i = [], 0, 0
while count < size:
    part = b"k%d=v%d&" % (i, i)
    parts.append(part)
    count += len(part)
    i += 1
open(folder + "/distinct", "wb").write(b"".join(parts))
open(folder + "/long", "wb").write(b"a=" + b"x" * (size - 2))
PY
for shape in $shapes; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  /usr/bin/time -f %M -o "$work/rss" "$program" --headless --port "$port" --echo --quiet &
  timer=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
  start=$(date +%s.%N)
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 300 \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$work/$shape" \
    "http://127.0.0.1:$port/echo" || true)
  took=$(python3 -c "import time; print('%.1f' % (time.time() - $start))")
  kill -TERM "$(pgrep -P "$timer")"
  wait "$timer" || true
  body=$(stat -c %s "$work/$shape")
  peak=$(cat "$work/rss")
  python3 -c "print('%-8s body %d B, reply %s: peak %d MiB, x%.1f of the body, %s s' % ('$shape', $body, '$got', $peak / 1024, $peak * 1024 / $body, '$took'))"
done
