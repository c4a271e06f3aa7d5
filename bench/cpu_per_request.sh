#!/usr/bin/env bash
# Server CPU time per request of several servers, measured in interleaved rounds so that other
# work on a shared machine disturbs them alike: each round starts every server in turn on CPU 0,
# loads it with ab from CPU 1 (a new connection per request) and reads the server's user+system
# time from /proc/PID/stat. Prints every round and the minimum and median per server.
# For comparing builds (before and after a change); bench/tcp_server_load.sh gives the full table.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/cpu_per_request.sh [--requests N] [--concurrency C] [--rounds R] SERVER...
  SERVER        a command line with %PORT% for the port to listen on (on 127.0.0.1), or "nginx"
                (one worker, the same reply as bench/tcp_server_load.sh, keepalive_timeout 0)
  --requests N     requests per measurement (default 10000)
  --concurrency C  ab's concurrency (default 10)
  --rounds R       rounds (default 5)
Example: bench/cpu_per_request.sh "build/tcp_server_bench --port %PORT%" nginx
USAGE
}

requests=10000 concurrency=10 rounds=5
servers=()
while [ $# -gt 0 ]; do
  case $1 in
    --requests) requests=${2?}; shift ;;
    --concurrency) concurrency=${2?}; shift ;;
    --rounds) rounds=${2?}; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) servers+=("$1") ;;
  esac
  shift
done
[ ${#servers[@]} -gt 0 ] || { usage >&2; exit 2; }
for s in "${servers[@]}"; do
  [[ $s == nginx || $s == *%PORT%* ]] || { echo "'$s' has no %PORT%" >&2; exit 2; }
done
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
quolen_need_packages nginx-light apache2-utils util-linux
[ "$(nproc)" -ge 2 ] || { echo "needs at least 2 CPUs" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
CLK_TCK=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/quolen-cpu.XXXXXX)
pid=""
trap '[ -z "$pid" ] || kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# Writes an nginx configuration for the port and prints the command that runs it.
nginx_command() {
  quolen_nginx_command "$tmp/nginx$1" 4096 <<CONF
  default_type text/plain;
  server { listen 127.0.0.1:$1; location / { return 200 "Quolen test load benchmark, fixed reply body.\r\n"; } }
CONF
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

port=$((20000 + RANDOM % 10000))
: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  for i in "${!servers[@]}"; do
    port=$((port + 1))
    server=${servers[$i]}
    if [ "$server" = nginx ]; then cmd=$(nginx_command "$port"); else cmd=${server//%PORT%/$port}; fi
    # shellcheck disable=SC2086 # the command line is split into words on purpose
    taskset -c 0 $cmd >"$tmp/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
    taskset -c 1 ab -q -r -n 500 -c 10 "http://127.0.0.1:$port/" >/dev/null 2>&1 || true # warm-up
    t0=$(ticks "$pid")
    taskset -c 1 ab -q -r -s 20 -n "$requests" -c "$concurrency" "http://127.0.0.1:$port/" >"$tmp/ab" 2>&1 || true
    t1=$(ticks "$pid")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    done_n=$(awk '/^Complete requests:/ { print $3 }' "$tmp/ab")
    if [ -z "$done_n" ] || [ "$done_n" = 0 ]; then
      echo "round $r: ab failed against $server" >&2
      continue
    fi
    us=$(awk -v d=$((t1 - t0)) -v n="$done_n" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')
    printf 'round %d  %-60s %7s us/request  (load %s)\n' "$r" "$server" "$us" "$(cut -d' ' -f1 /proc/loadavg)"
    printf '%s\t%s\n' "$i" "$us" >>"$tmp/results"
  done
done
echo
echo "CPU time per request, $requests requests at concurrency $concurrency, $rounds rounds:"
for i in "${!servers[@]}"; do
  awk -F'\t' -v i="$i" '$1 == i { print $2 }' "$tmp/results" | sort -n | awk -v s="${servers[$i]}" '
    { v[NR] = $1 } END { if (NR == 0) exit; m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "  %-60s min %6.1f  median %6.1f us\n", s, v[1], m }'
done
