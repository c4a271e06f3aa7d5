#!/usr/bin/env bash
# Idle-connection benchmark: the TCP server holds thousands of open, idle connections (each with
# its own thread) and must still answer a new one. Reports the time to open them, the server's
# resident memory and thread count before, while holding and after, the memory per idle
# connection, the answer to a new connection while they are held, and whether the threads go
# back to where they started once the connections are closed (parked system threads end after
# the thread cache's idle time of 5 s). With --nginx it also opens as many connections to a
# one-worker nginx, for the rate at which an event server accepts them.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/idle_connections.sh [--count N] [--server CMD] [--client CMD] [--window N] [--nginx]
                                 [--kept]
  --count N     idle connections to hold (default 10000)
  --server CMD  the server; %PORT% is replaced by the port (default:
                "build/tcp_server_bench --port %PORT%"); it must start one thread per connection
  --client CMD  the client (default: build/idle_connections_client)
  --window N    connects allowed ahead of the server's accepts (default 10; backlog is 15)
  --nginx       also open them to nginx (backlog 511, no pacing) and compare the rates
  --kept        persistent connections: each makes one request and is then held (the server
                must keep connections; the default server is then "build/quolentest
                --headless --keep-alive --keep-alive-timeout 3600 --port %PORT%")
USAGE
}

count=10000 window=10 with_nginx=0 kept=0 server_given=0
server_cmd="build/tcp_server_bench --port %PORT%"
client_cmd="build/idle_connections_client"
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=${2?--count needs a number}; shift ;;
    --server) server_cmd=${2?--server needs a command}; server_given=1; shift ;;
    --client) client_cmd=${2?--client needs a command}; shift ;;
    --window) window=${2?--window needs a number}; shift ;;
    --nginx) with_nginx=1 ;;
    --kept) kept=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
[[ $count =~ ^[0-9]+$ && $count -ge 1 ]] || { echo "--count must be a positive number" >&2; exit 2; }
if [ "$kept" = 1 ] && [ "$server_given" = 0 ]; then
  server_cmd="build/quolentest --headless --keep-alive --keep-alive-timeout 3600 --port %PORT%"
fi
[[ $server_cmd == *%PORT%* ]] || { echo "the --server command must contain %PORT%" >&2; exit 2; }
for c in "${server_cmd%% *}" "${client_cmd%% *}"; do
  command -v "$c" >/dev/null || { echo "$c is missing: build it first (./test.sh or cmake --build build)" >&2; exit 1; }
done

die() { echo "idle_connections: $*" >&2; exit 1; }
# Both ends hold one descriptor per connection; the server's threads need room as well.
want_files=$((count + 1000))
[ "$want_files" -ge 20000 ] || want_files=20000
ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $((count + 100)) ] ||
  die "open-file limit $(ulimit -n) is too low for $count connections (raise the hard limit)"
threads_max=$(cat /proc/sys/kernel/threads-max)
[ "$threads_max" -gt $((count + 100)) ] || die "kernel.threads-max ($threads_max) is below $count"

tmp=$(mktemp -d /tmp/quolen-idle.XXXXXX)
server_pid="" client_pid=""
cleanup() {
  [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status_field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# Waits (bounded: limit seconds) until the server has at most want threads; prints the count.
wait_threads_at_most() {
  local want=$1 limit=$2 t i
  for ((i = 0; i < limit * 10; i++)); do
    t=$(status_field "$server_pid" Threads)
    [ "$t" -le "$want" ] && break
    sleep 0.1
  done
  echo "$t"
}
# One request on a new connection; prints the reply's status line and the time from the connect
# to the status line, taken inside the shell that talks to the server (starting that shell and
# `timeout` would add tens of milliseconds that are not the server's).
probe() {
  local line
  # shellcheck disable=SC2016 # the inner shell expands these
  line=$(timeout 10 bash -c 'start=${EPOCHREALTIME/[.,]/}
    exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >&3 && IFS= read -r status <&3 &&
    us=$((${EPOCHREALTIME/[.,]/} - start)) &&
    printf "%s in %d.%03d ms\n" "${status%$'"'"'\r'"'"'}" $((us / 1000)) $((us % 1000))' _ "$port" \
    2>/dev/null) || line="no reply"
  echo "$line"
}

# --- the server ---------------------------------------------------------------------------------
port=0
mkfifo "$tmp/server.out"
bash -c "exec ${server_cmd//%PORT%/0}" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
exec 4<"$tmp/server.out"
read -r -t 10 line <&4 || die "the server did not start: $(cat "$tmp/server.err")"
# The first address's port ("listening on 0.0.0.0:P [::]:Q" for a server on both families).
first=${line#[Ll]istening on }
port=${first%% *}
port=${port##*:}
[[ $port =~ ^[0-9]+$ ]] || die "no port in the server's first line: '$line'"
sleep 0.2 # the listener's spare thread
rss0=$(status_field "$server_pid" VmRSS)
threads0=$(status_field "$server_pid" Threads)
echo "server pid $server_pid on 127.0.0.1:$port: $threads0 threads, VmRSS $rss0 KiB at the start"
echo "probe before: $(probe)"
threads0=$(wait_threads_at_most "$threads0" 10) # the probe's thread has gone again

# --- open and hold -----------------------------------------------------------------------------
# Starts the client on fifos 5 (its input) and 6 (its output) and waits until it holds its
# connections; prints its lines.
open_connections() {
  rm -f "$tmp/client.in" "$tmp/client.out"
  mkfifo "$tmp/client.in" "$tmp/client.out"
  $client_cmd --port "$port" --count "$count" --pid "$server_pid" --window "$window" --request "$kept" \
    <"$tmp/client.in" >"$tmp/client.out" &
  client_pid=$!
  exec 5>"$tmp/client.in" 6<"$tmp/client.out"
  local line
  while read -r -t 300 line <&6; do
    echo "client: $line"
    [ "$line" != holding ] || return 0
  done
  die "the client did not get to hold its connections"
}
# Lets the client close its connections and end.
close_connections() {
  local line
  echo close >&5
  exec 5>&-
  while read -r -t 60 line <&6; do echo "client: $line"; done
  exec 6<&-
  wait "$client_pid" || echo "warning: the client ended with status $?"
  client_pid=""
}
start=$(now)
open_connections
open_time=$(elapsed "$start")
threads1=$(status_field "$server_pid" Threads)
rss1=$(status_field "$server_pid" VmRSS)
echo "holding: $threads1 threads, VmRSS $rss1 KiB"
probe_holding=$(probe)
echo "probe while holding: $probe_holding"

# --- close and check --------------------------------------------------------------------------
start=$(now)
close_connections
threads2=$(wait_threads_at_most "$threads0" 60)
close_time=$(elapsed "$start")
rss2=$(status_field "$server_pid" VmRSS)
echo "after closing: $threads2 threads after $close_time s, VmRSS $rss2 KiB"
echo "probe after: $(probe)"
# The probe's system thread parks for the cache's idle time; the client paces by thread counts.
wait_threads_at_most "$threads0" 10 >/dev/null

# --- stop the server while it holds them all ----------------------------------------------------
open_connections
start=$(now)
kill -TERM "$server_pid"
rc=0
wait "$server_pid" || rc=$?
stop_time=$(elapsed "$start")
server_pid=""
echo "server stopped while holding $count connections: status $rc after $stop_time s"
close_connections

# --- the same number opened to nginx -------------------------------------------------------------
nginx_time=""
if [ "$with_nginx" = 1 ]; then
  # shellcheck source=scripts/deps.sh disable=SC1091
  . scripts/deps.sh
  quolen_need_packages nginx-light
  nport=$((20000 + RANDOM % 10000))
  mkdir -p "$tmp/nginx"
  user_line=""
  [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
  cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
worker_rlimit_nofile $((count + 1000));
daemon off;
master_process off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections $((count + 500)); }
http {
  access_log off; client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nport backlog=511; location / { return 200 "x"; } }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
    -e "$tmp/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$nport") 2>/dev/null && break; sleep 0.1; done
  rm -f "$tmp/client.in" "$tmp/client.out"
  mkfifo "$tmp/client.in" "$tmp/client.out"
  $client_cmd --port "$nport" --count "$count" <"$tmp/client.in" >"$tmp/client.out" &
  client_pid=$!
  exec 5>"$tmp/client.in" 6<"$tmp/client.out"
  while read -r -t 300 line <&6; do
    echo "nginx client: $line"
    if [[ $line == connected* ]]; then nginx_time=$(awk '{ print $6 }' <<<"$line"); fi
    [ "$line" != holding ] || break
  done
  echo close >&5
  exec 5>&-
  while read -r -t 60 line <&6; do :; done
  exec 6<&-
  wait "$client_pid" || true
  client_pid=""
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
fi

echo
echo "summary ($count idle connections, $(nproc) CPUs, $(uname -r)):"
printf '  open and accept all:      %s s\n' "$open_time"
if [ -n "$nginx_time" ]; then
  printf '  nginx opens as many in:   %s s (ours takes x%s of its time)\n' "$nginx_time" \
    "$(awk -v a="$open_time" -v b="$nginx_time" 'BEGIN { printf "%.2f", a / b }')"
fi
printf '  VmRSS before / holding:   %s / %s KiB\n' "$rss0" "$rss1"
printf '  VmRSS per idle connection: %s KiB\n' "$(awk -v a="$rss0" -v b="$rss1" -v n="$count" 'BEGIN { printf "%.1f", (b - a) / n }')"
printf '  threads before / holding / after: %s / %s / %s\n' "$threads0" "$threads1" "$threads2"
printf '  stop with all of them open: %s s\n' "$stop_time"
printf '  a new request while holding: %s\n' "${probe_holding#HTTP/1.1 200 OK }"
if [ "$threads1" -lt $((threads0 + count)) ] || [[ $probe_holding != "HTTP/1.1 200 OK "* ]] ||
  [ "$threads2" -gt "$threads0" ] || [ "$rc" != 0 ]; then
  die "FAILED: a connection without its thread, no answer while holding, threads left behind, or an unclean stop"
fi
echo "  every connection had its thread, a new one was answered while they were held, the threads"
echo "  went back, the server stopped cleanly"
