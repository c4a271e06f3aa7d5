#!/usr/bin/env bash
# TLS benchmark against nginx with the same certificate (ECDSA P-256): the program's headless
# server with --tls-port beside a one-worker nginx serving the same body over TLS 1.3, a new
# connection per request. Servers run on CPU 0, the client (build/tls_load_client) on CPU 1.
# In interleaved rounds, so that other work on a shared machine disturbs both alike, it reads
# each server's user+system time per request from /proc/PID/stat, for full handshakes and for
# sessions resumed from the client's previous connection; then the memory of idle TLS
# connections (resident set growth per connection once their handshakes are done), beside our
# plain port's idle connections.
# Usage: bench/tls_load.sh [--requests N] [--concurrency C] [--rounds R] [--idle N]
#   defaults: 3000 requests, concurrency 4, 5 rounds, 1000 idle connections
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh

requests=3000 concurrency=4 rounds=5 idle=1000
while [ $# -gt 0 ]; do
  case $1 in
    --requests) requests=${2?}; shift ;;
    --concurrency) concurrency=${2?}; shift ;;
    --rounds) rounds=${2?}; shift ;;
    --idle) idle=${2?}; shift ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
  shift
done
build=${QUOLEN_BUILD_DIR:-build}
for tool in quolentest tls_load_client; do
  [ -x "$build/$tool" ] || { echo "tls_load: no $build/$tool; build it with ./test.sh" >&2; exit 1; }
done
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
quolen_need_packages nginx-light openssl util-linux
[ "$(nproc)" -ge 2 ] || { echo "needs at least 2 CPUs" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
CLK_TCK=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/quolen-tls-load.XXXXXX)
pid=""
holder=""
trap '[ -z "$pid" ] || kill -9 "$pid" 2>/dev/null; [ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  2>/dev/null
# The program's reply text (ASCII), for nginx to send too.
reply_line=$(quolen_initial_reply_line)
[[ $reply_line =~ ^[\ -~]*$ && $reply_line != *[\"\\\$]* ]] ||
  { echo "tls_load: the reply text does not fit nginx's return as it stands" >&2; exit 1; }

# Prints the command line of a server listening with TLS on $2 (ours also plainly on $3).
server_command() {
  local which=$1 port=$2 plain=$3
  if [ "$which" = ours ]; then
    echo "$build/quolentest --headless --quiet --port $plain --tls-port $port --tls-cert $tmp/cert.pem --tls-key $tmp/key.pem"
    return
  fi
  quolen_nginx_command "$tmp/nginx$port" 8192 <<CONF
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    default_type "text/html; charset=ISO-8859-1";
    location / { return 200 "$reply_line\\r\\n"; }
  }
CONF
}

start_server() { # which port plain
  local cmd
  cmd=$(server_command "$1" "$2" "$3")
  # shellcheck disable=SC2086 # the command line is split into words on purpose
  taskset -c 0 $cmd >"$tmp/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0; sleep 0.05; done
  echo "tls_load: $1 did not start: $(cat "$tmp/server.log")" >&2
  exit 1
}
stop_server() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

port=$((20000 + RANDOM % 10000))
: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  for which in ours nginx; do
    for mode in full resumed; do
      port=$((port + 2))
      start_server "$which" "$port" $((port + 1))
      flags=()
      [ "$mode" = full ] || flags=(--resume)
      taskset -c 1 "$build/tls_load_client" --port "$port" --requests 300 --concurrency "$concurrency" \
        "${flags[@]}" >/dev/null # warm-up
      t0=$(ticks "$pid")
      out=$(taskset -c 1 "$build/tls_load_client" --port "$port" --requests "$requests" \
        --concurrency "$concurrency" "${flags[@]}") || echo "round $r: failures against $which: $out" >&2
      t1=$(ticks "$pid")
      stop_server
      us=$(awk -v d=$((t1 - t0)) -v n="$requests" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')
      printf 'round %d  %-6s %-8s %7s us/request  (%s; load %s)\n' "$r" "$which" "$mode" "$us" \
        "$out" "$(cut -d' ' -f1 /proc/loadavg)"
      printf '%s\t%s\t%s\t%s\n' "$r" "$which" "$mode" "$us" >>"$tmp/results"
    done
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
echo "Server CPU per request over TLS 1.3, new connection each, $requests requests at concurrency $concurrency, $rounds rounds:"
for mode in full resumed; do
  ours=$(awk -F'\t' -v m="$mode" '$2 == "ours" && $3 == m { print $4 }' "$tmp/results" | median)
  theirs=$(awk -F'\t' -v m="$mode" '$2 == "nginx" && $3 == m { print $4 }' "$tmp/results" | median)
  # The ratio of each round (both measured in it), then their median.
  ratio=$(awk -F'\t' -v m="$mode" '$3 == m { v[$1 FS $2] = $4; rr[$1] = 1 }
    END { for (r in rr) if (v[r FS "nginx"] > 0) print v[r FS "ours"] / v[r FS "nginx"] }' \
    "$tmp/results" | median)
  printf '  %-8s ours median %6.1f us, nginx median %6.1f us, ratio (median of rounds) %.2f\n' \
    "$mode" "$ours" "$theirs" "$ratio"
done

echo
echo "Idle connections ($idle, TLS handshakes done, nothing sent), resident memory per connection:"
idle_memory() { # which mode port (the client connects to port; ours listens plainly on port+1)
  local which=$1 mode=$2 port=$3 target=$3 before after
  local flags=()
  start_server "$which" "$port" $((port + 1))
  if [ "$mode" = plain ]; then target=$((port + 1)); flags=(--plain); fi
  taskset -c 1 "$build/tls_load_client" --port "$port" --requests 200 --concurrency 2 >/dev/null
  sleep 0.5
  before=$(rss_kb "$pid")
  mkfifo "$tmp/hold"
  taskset -c 1 "$build/tls_load_client" --port "$target" --idle "$idle" "${flags[@]}" \
    <"$tmp/hold" >"$tmp/idle.out" &
  holder=$!
  exec 4>"$tmp/hold"
  for _ in $(seq 600); do grep -q ready "$tmp/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kb "$pid")
  exec 4>&-
  wait "$holder" 2>/dev/null || true
  holder=""
  rm -f "$tmp/hold"
  stop_server
  awk -v w="$which $mode" -v b="$before" -v a="$after" -v n="$idle" \
    'BEGIN { printf "  %-10s %7d KB before, %7d KB with them: %.1f KB per connection\n", w, b, a, (a - b) / n }'
}
for run in "ours tls" "ours plain" "nginx tls"; do
  port=$((port + 2))
  # shellcheck disable=SC2086 # two words on purpose
  idle_memory $run "$port"
done
