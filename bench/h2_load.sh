#!/usr/bin/env bash
# HTTP/2 benchmark against nginx: the program's headless server with --http2 beside a one-worker
# nginx with `http2` on its listeners, both with the same certificate (ECDSA P-256) and the same
# reply text, h2 over TLS and h2c by prior knowledge. h2load (one thread) makes the load at
# -c 10 -m 10 and -c 100 -m 10; servers run on one CPU, h2load on another (--cpus S,C).
# In interleaved rounds (each round runs every server in turn), so that other work on a shared
# machine disturbs both alike, it reads each server's user+system time per request from
# /proc/PID/stat; the table gives the medians of the rounds and the median of the rounds'
# ratios to nginx. Then the memory of idle h2 connections: COUNT connections after one request
# each (bench/h2_idle_client.py), the resident set's growth per connection.
# Usage: bench/h2_load.sh [--rounds R] [--requests N] [--idle N] [--cpus S,C] [--only ours|nginx]
#                         [--markdown FILE]
#   defaults: 3 rounds, 100000 requests per point, 1000 idle connections, CPUs 0,1
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh

rounds=3 requests=100000 idle=1000 server_cpu=0 client_cpu=1 markdown="" servers=(ours nginx)
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2?}; shift ;;
    --requests) requests=${2?}; shift ;;
    --idle) idle=${2?}; shift ;;
    --cpus)
      [[ ${2?} =~ ^([0-9]+),([0-9]+)$ ]] || { sed -n '2,13p' "$0" >&2; exit 2; }
      server_cpu=${BASH_REMATCH[1]} client_cpu=${BASH_REMATCH[2]}
      shift ;;
    --markdown) markdown=${2?}; shift ;;
    --only)
      [[ ${2?} =~ ^(ours|nginx)$ ]] || { sed -n '2,13p' "$0" >&2; exit 2; }
      servers=("$2")
      shift ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
  shift
done
for n in "$rounds" "$requests" "$idle"; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
done
build=${QUOLEN_BUILD_DIR:-build}
[ -x "$build/quolentest" ] || { echo "h2_load: no $build/quolentest; build it with ./test.sh" >&2; exit 1; }
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
nginx_was_installed=0
dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' && nginx_was_installed=1
quolen_need_packages nginx-light nghttp2-client python3 python3-h2 openssl util-linux curl
if [ "$nginx_was_installed" = 0 ] && [ -d /run/systemd/system ]; then
  systemctl stop nginx 2>/dev/null || true # the package may have started it as a service
fi
[ "$(nproc)" -ge 2 ] || { echo "h2_load: needs at least 2 CPUs" >&2; exit 1; }
[ "$server_cpu" != "$client_cpu" ] && [ "$server_cpu" -lt "$(nproc)" ] && [ "$client_cpu" -lt "$(nproc)" ] ||
  { echo "h2_load: --cpus wants two different CPUs below $(nproc)" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
CLK_TCK=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/quolen-h2-load.XXXXXX)
pid=""
holder=""
trap '[ -z "$pid" ] || kill -9 "$pid" 2>/dev/null; [ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  2>/dev/null
reply_line=$(quolen_initial_reply_line)
[[ $reply_line =~ ^[\ -~]*$ && $reply_line != *[\"\\\$]* ]] ||
  { echo "h2_load: the reply text does not fit nginx's return as it stands" >&2; exit 1; }
printf '%s\r\n' "$reply_line" >"$tmp/body"

# Prints the command line of server $1 with h2c on port $2 and h2 over TLS on port $3. Idle
# connections stay (an hour) on both, and nginx ends none after a count of requests.
server_command() {
  local which=$1 plain=$2 tls=$3
  if [ "$which" = ours ]; then
    echo "$build/quolentest --headless --quiet --http2 --keep-alive-timeout 3600 --port $plain --tls-port $tls --tls-cert $tmp/cert.pem --tls-key $tmp/key.pem"
    return
  fi
  quolen_nginx_command "$tmp/nginx$plain" 8192 <<CONF
  server {
    listen 127.0.0.1:$plain http2;
    listen 127.0.0.1:$tls ssl http2;
    ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 3600s; keepalive_requests 1000000000;
    default_type "text/html; charset=ISO-8859-1";
    location / { return 200 "$reply_line\\r\\n"; }
  }
CONF
}

start_server() { # which plain tls
  local cmd
  cmd=$(server_command "$1" "$2" "$3")
  # shellcheck disable=SC2086 # the command line is split into words on purpose
  taskset -c "$server_cpu" $cmd >"$tmp/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! curl -s --max-time 10 --http2-prior-knowledge -o "$tmp/got" "http://127.0.0.1:$2/" ||
    ! cmp -s "$tmp/got" "$tmp/body"; then
    echo "h2_load: $1 does not answer h2c with the reply text; its output:" >&2
    cat "$tmp/server.log" >&2
    exit 1
  fi
}
stop_server() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

port=$(quolen_free_port)
: >"$tmp/results" # round server point value
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
points=("h2c 10" "h2c 100" "tls 10" "tls 100")
for ((r = 1; r <= rounds; r++)); do
  for which in "${servers[@]}"; do
    port=$(quolen_free_port "$port")
    tls=$(quolen_free_port "$port" $((port + 1)))
    start_server "$which" "$port" "$tls"
    line="round $r $(printf '%-6s' "$which")"
    for point in "${points[@]}"; do
      read -r kind c <<<"$point"
      url="http://127.0.0.1:$port/"
      [ "$kind" = h2c ] || url="https://localhost:$tls/"
      taskset -c "$client_cpu" h2load -t 1 -n 2000 -c "$c" -m 10 "$url" >/dev/null 2>&1 || true # warm-up
      t0=$(ticks "$pid")
      taskset -c "$client_cpu" h2load -t 1 -n "$requests" -c "$c" -m 10 "$url" >"$tmp/load" 2>&1 || true
      t1=$(ticks "$pid")
      ok=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^succeeded/) print $i }' "$tmp/load")
      rps=$(awk '/^finished in/ { sub(/,/, "", $4); printf "%.0f", $4 }' "$tmp/load")
      if [ "${ok:-0}" != "$requests" ]; then
        echo "  $which $kind -c $c: only ${ok:-0} of $requests succeeded: $(grep '^requests:' "$tmp/load")" >&2
      fi
      us=NA
      [ "${ok:-0}" = 0 ] || us=$(awk -v d=$((t1 - t0)) -v n="$ok" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", d * 1e6 / hz / n }')
      printf '%s\t%s\t%s\t%s\n' "$r" "$which" "$kind$c" "$us" >>"$tmp/results"
      printf '%s\t%s\t%s\t%s\n' "$r" "$which" "rps_$kind$c" "${rps:-NA}" >>"$tmp/results"
      line+="  $kind -c $c: $us us (${rps:-NA}/s)"
    done
    stop_server
    echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
  done
done

echo
echo "Idle h2 connections ($idle, one request each, then nothing), resident memory per connection:"
idle_memory() { # which kind: sets kb_per
  local which=$1 kind=$2 before after alive flags=()
  port=$(quolen_free_port "$port")
  tls=$(quolen_free_port "$port" $((port + 1)))
  start_server "$which" "$port" "$tls"
  local target=$port
  if [ "$kind" = tls ]; then target=$tls; flags=(--tls); fi
  taskset -c "$client_cpu" h2load -t 1 -n 2000 -c 10 -m 10 "http://127.0.0.1:$port/" >/dev/null 2>&1 || true
  sleep 0.5 # let the warm-up's connections end before the first reading
  before=$(rss_kb "$pid")
  rm -f "$tmp/hold"
  mkfifo "$tmp/hold"
  taskset -c "$client_cpu" /usr/bin/python3 bench/h2_idle_client.py "$target" "$idle" "${flags[@]}" \
    <"$tmp/hold" >"$tmp/idle.out" 2>&1 &
  holder=$!
  exec 4>"$tmp/hold"
  for _ in $(seq 1200); do grep -q '^ready' "$tmp/idle.out" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
  sleep 1 # the last connections' replies settle
  after=$(rss_kb "$pid")
  exec 4>&-
  wait "$holder" 2>/dev/null || true
  holder=""
  alive=$(awk '/^alive/ { print $2 }' "$tmp/idle.out")
  stop_server
  kb_per=$(awk -v b="$before" -v a="$after" -v n="$idle" 'BEGIN { printf "%.1f", (a - b) / n }')
  printf '  %-6s %-4s %7d KB before, %7d KB with them: %s KB per connection (%s of %d still answered a PING after)\n' \
    "$which" "$kind" "$before" "$after" "$kb_per" "${alive:-0}" "$idle"
  [ "${alive:-0}" = "$idle" ] || echo "  ($which $kind: $(cat "$tmp/idle.out"))" >&2
}
for which in "${servers[@]}"; do
  for kind in h2c tls; do
    idle_memory "$which" "$kind"
    printf '%s\t%s\t%s\t%s\n' 1 "$which" "idle_$kind" "$kb_per" >>"$tmp/results"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "NA"; exit }
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g", m }'; }
value() { awk -F'\t' -v s="$1" -v p="$2" '$2 == s && $3 == p && $4 != "NA" { print $4 }' "$tmp/results" | median; }
# The ratio of each round (both measured in it), then their median.
round_ratio() {
  awk -F'\t' -v p="$1" '$3 == p && $4 != "NA" { v[$1 FS $2] = $4; rr[$1] = 1 }
    END { for (r in rr) if (v[r FS "nginx"] > 0 && (r FS "ours") in v) print v[r FS "ours"] / v[r FS "nginx"] }' \
    "$tmp/results" | median
}
{
  echo
  echo "# HTTP/2 load benchmark ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs, medians of $rounds interleaved rounds)"
  echo
  echo "Servers on CPU $server_cpu, h2load -t 1 on CPU $client_cpu, $requests requests per point, -m 10 streams per connection, a $(stat -c %s "$tmp/body")-byte body."
  echo "CPU is the server's user+system time per request (/proc/PID/stat); in brackets the median of the rounds' ratios to nginx."
  echo
  echo "| server | CPU us/req h2c -c 10 | h2c -c 100 | TLS -c 10 | TLS -c 100 | req/s h2c -c 10 | req/s TLS -c 100 | KB per idle h2c connection | KB per idle TLS h2 connection |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for which in "${servers[@]}"; do
    row="| $which "
    for p in h2c10 h2c100 tls10 tls100; do
      v=$(value "$which" "$p")
      if [ "$which" = ours ]; then
        row+="| $v ($(round_ratio "$p" | awk '$1 != "NA" { printf "%.2f", $1; next } { print }') x) "
      else
        row+="| $v "
      fi
    done
    row+="| $(value "$which" rps_h2c10) | $(value "$which" rps_tls100) | $(value "$which" idle_h2c) | $(value "$which" idle_tls) |"
    echo "$row"
  done
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$tmp/table"
[ -z "$markdown" ] || cp "$tmp/table" "$markdown"
