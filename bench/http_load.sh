#!/usr/bin/env bash
# Load benchmark of the program's HTTP server beside its peers, measured in the same run:
# nginx (one worker), Go's net/http (GOMAXPROCS=1) and Node's http (bench/peers/), each answering
# with the program's reply text and closing, and ours in both modes: the headless mode
# (build/quolentest --headless: no body wait, listen queue 511) and the window's rule
# (build/http_server_bench: set up as the window sets it up, 1 ms body wait, queue 15).
# Every server runs on CPU 0, the clients (ab, wrk) on CPU 1 (--cpus chooses others), a new
# connection per request.
# Servers are measured in interleaved rounds (each round starts every server in turn), so that
# other work on a shared machine disturbs them alike; the table gives the median of the rounds.
#   CPU per request: the server's task-clock (perf stat; else user+system time) over a load
#   point, divided by the requests answered; context switches per request at ab -c 10 likewise;
#   system calls per request under strace -f -c over 2000 requests of ab -c 10 (one run, apart
#   from the timed rounds, since strace slows a server down many times).
# With --keep-alive the connections are kept instead: nginx with keep-alive (keepalive_requests
# beyond any run), Go and Node as their modules keep them, ours with --keep-alive (the window's
# rule keeps none and is left out); the points are then wrk -c 10 and -c 100 without
# "Connection: close", with their 99th percentile latency, and ab -k -c 10.
# Usage: bench/http_load.sh [--rounds R] [--requests N] [--duration S] [--strace N]
#                           [--only NAME,...] [--keep-alive] [--cpus S,C] [--before PATH]
#                           [--quick] [--markdown FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/http_load.sh [--rounds R] [--requests N] [--duration S] [--strace N]
                          [--only NAME,...] [--keep-alive] [--cpus S,C] [--before PATH]
                          [--quick] [--markdown FILE]
  --rounds R      interleaved rounds (default 3)
  --requests N    requests per ab point (default 10000; ab -c 1 makes N/4)
  --duration S    seconds of the wrk point (default 5)
  --strace N      requests counted under strace (default 2000; 0: no count)
  --only LIST     measure only these of nginx,go,node,headless,window
  --keep-alive    kept connections: wrk -c 10, -c 100 (with p99 latency) and ab -k -c 10
  --cpus S,C      the CPU of the servers and the CPU of the clients (default 0,1), to keep
                  away from other work on a shared machine
  --before PATH   also measure that build of the program (headless, its own defaults) as
                  "before"
  --quick         1 round, 2000 requests, 2 s, strace over 500: to check that all works
  --markdown FILE also write the table to FILE
USAGE
}

rounds=3 requests=10000 duration=5 strace_requests=2000 markdown="" only="" kept=0
server_cpu=0 client_cpu=1 before=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2?}; shift ;;
    --requests) requests=${2?}; shift ;;
    --duration) duration=${2?}; shift ;;
    --strace) strace_requests=${2?}; shift ;;
    --only) only=${2?}; shift ;;
    --keep-alive) kept=1 ;;
    --before) before=${2?}; shift ;;
    --cpus)
      [[ ${2?} =~ ^([0-9]+),([0-9]+)$ ]] || { usage >&2; exit 2; }
      server_cpu=${BASH_REMATCH[1]} client_cpu=${BASH_REMATCH[2]}
      shift ;;
    --quick) rounds=1 requests=2000 duration=2 strace_requests=500 ;;
    --markdown) markdown=${2?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$rounds" "$requests" "$duration" "$strace_requests"; do
  [[ $n =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
done
[ "$rounds" -ge 1 ] && [ "$requests" -ge 400 ] && [ "$duration" -ge 1 ] || { usage >&2; exit 2; }

# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh
nginx_was_installed=0
dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' && nginx_was_installed=1
quolen_need_packages nginx-light apache2-utils wrk util-linux procps curl golang-go
command -v node >/dev/null || quolen_need_packages nodejs
[ "$strace_requests" = 0 ] || quolen_need_packages strace
if [ "$nginx_was_installed" = 0 ] && [ -d /run/systemd/system ]; then
  systemctl stop nginx 2>/dev/null || true # the package may have started it as a service
fi
[ "$(nproc)" -ge 2 ] || { echo "http_load: needs at least 2 CPUs" >&2; exit 1; }
[ "$server_cpu" != "$client_cpu" ] && [ "$server_cpu" -lt "$(nproc)" ] && [ "$client_cpu" -lt "$(nproc)" ] ||
  { echo "http_load: --cpus wants two different CPUs below $(nproc)" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build=${QUOLEN_BUILD_DIR:-build}
for program in "$build/quolentest" "$build/http_server_bench"; do
  [ -x "$program" ] || { echo "http_load: no $program; build it with ./test.sh" >&2; exit 1; }
done
use_perf=0
perf stat -e task-clock true >/dev/null 2>&1 && use_perf=1

tmp=$(mktemp -d /tmp/quolen-http-load.XXXXXX)
pid=""
trap '[ -z "$pid" ] || kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# The bytes the program's initial reply text becomes on the wire: every server sends them.
CONTENT_TYPE='text/html; charset=ISO-8859-1'
printf '%s\r\n' "$(quolen_initial_reply_line)" | iconv -f UTF-8 -t ISO-8859-1 >"$tmp/body"
nginx_body=$(cat "$tmp/body" && echo .)
nginx_body=${nginx_body%.}
nginx_body=${nginx_body//\\/\\\\} nginx_body=${nginx_body//\"/\\\"}
nginx_body=${nginx_body//$'\r'/\\r} nginx_body=${nginx_body//$'\n'/\\n}

# The peers, built offline from Debian's packages.
GOCACHE=$tmp/gocache GO111MODULE=off go build -o "$tmp/fixed_text_go" bench/peers/fixed_text.go

# What each server adds to keep connections.
nginx_keep="" go_keep="" node_keep="" headless_keep=""
if [ "$kept" = 1 ]; then
  nginx_keep="keepalive_timeout 75s; keepalive_requests 1000000000;"
  go_keep="-keepalive" node_keep="keep-alive" headless_keep="--keep-alive"
fi
# Prints the command line of server $1 on port $2.
command_of() {
  case $1 in
    nginx)
      quolen_nginx_command "$tmp/nginx$2" 4096 <<CONF ;;
  default_type "$CONTENT_TYPE";
  server { listen 127.0.0.1:$2; $nginx_keep location / { return 200 "$nginx_body"; } }
CONF
    go) echo "env GOMAXPROCS=1 $tmp/fixed_text_go -port $2 -body $tmp/body $go_keep -type" ;;
    node) echo "node bench/peers/fixed_text.js $2 $tmp/body $node_keep" ;;
    headless) echo "$build/quolentest --headless --quiet $headless_keep --port $2" ;;
    before) echo "$before --headless --quiet --port $2" ;;
    window) echo "$build/http_server_bench --port $2" ;;
  esac
}
# Go and Node take the content type, which holds a blank, as their last argument.
start() {
  local name=$1 port=$2 cmd
  cmd=$(command_of "$name" "$port")
  # shellcheck disable=SC2086 # the command line is split into words on purpose
  case $name in
    go | node) taskset -c "$server_cpu" $cmd "$CONTENT_TYPE" >"$tmp/$name.log" 2>&1 & ;;
    *) taskset -c "$server_cpu" $cmd >"$tmp/$name.log" 2>&1 & ;;
  esac
  pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "http_load: $name did not start; its output:" >&2
  cat "$tmp/$name.log" >&2
  exit 1
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
CLK_TCK=$(getconf CLK_TCK)

# Runs load "$@" (ab or wrk, on the clients' CPU) against server $pid; sets done_n, cpu_us,
# cs_per, and p99_us from wrk --latency.
measure() {
  local t0 t1 pp=""
  if [ "$use_perf" = 1 ]; then
    perf stat -x, -e task-clock,context-switches -p "$pid" -o "$tmp/perf" &
    pp=$!
    sleep 0.2
  fi
  t0=$(ticks "$pid")
  taskset -c "$client_cpu" "$@" >"$tmp/load" 2>&1 || true
  t1=$(ticks "$pid")
  if [ -n "$pp" ]; then
    kill -INT "$pp" 2>/dev/null || true
    wait "$pp" 2>/dev/null || true
  fi
  done_n=$(awk '/^Complete requests:/ { print $3 } / requests in / { print $1 }' "$tmp/load")
  p99_us=$(awk '$1 == "99%" { v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
    printf "%.0f", v * (u == "us" ? 1 : u == "ms" ? 1000 : u == "s" ? 1000000 : 0) }' "$tmp/load")
  [ -n "$p99_us" ] || p99_us=NA
  local failed
  failed=$(awk '/^Failed requests:/ { print $3 } /Non-2xx/ { print $NF }' "$tmp/load" | head -1)
  [ -z "$failed" ] || [ "$failed" = 0 ] || echo "  ($failed failed)" >&2
  if [ -z "$done_n" ] || [ "$done_n" = 0 ]; then cpu_us=NA cs_per=NA; return; fi
  if [ -n "$pp" ] && grep -q task-clock "$tmp/perf"; then
    cpu_us=$(awk -F, -v n="$done_n" '$3 == "task-clock" { printf "%.1f", $1 * 1000 / n }' "$tmp/perf")
    cs_per=$(awk -F, -v n="$done_n" '$3 == "context-switches" { printf "%.2f", $1 / n }' "$tmp/perf")
  else
    cpu_us=$(awk -v d=$((t1 - t0)) -v n="$done_n" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')
    cs_per=NA
  fi
}

all=(nginx go node headless window)
[ "$kept" = 0 ] || all=(nginx go node headless)
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "http_load: no program at $before" >&2; exit 1; }
  all+=(before)
fi
servers=()
for s in "${all[@]}"; do
  [ -z "$only" ] || [[ ",$only," == *",$s,"* ]] || continue
  servers+=("$s")
done
c1_requests=$((requests / 4))
: >"$tmp/results" # server point value
port=$(quolen_free_port)
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  for s in "${servers[@]}"; do
    port=$(quolen_free_port "$port")
    start "$s" "$port"
    url="http://127.0.0.1:$port/"
    taskset -c "$client_cpu" ab -q -r -n 500 -c 10 "$url" >/dev/null 2>&1 || true # warm-up
    if ! curl -s --max-time 5 -o "$tmp/got" "$url" || ! cmp -s "$tmp/got" "$tmp/body"; then
      echo "http_load: $s does not answer with the expected body" >&2
      exit 1
    fi
    line="round $r $(printf '%-9s' "$s")"
    if [ "$kept" = 1 ]; then
      measure wrk -t 1 -c 10 -d "${duration}s" --latency "$url"
      echo "$s kwrk10 $cpu_us" >>"$tmp/results"
      echo "$s kp99_10 $p99_us" >>"$tmp/results"
      echo "$s krps10 $(awk -v n="$done_n" -v d="$duration" 'BEGIN { printf "%.0f", n / d }')" >>"$tmp/results"
      line+="  wrk -c 10: $cpu_us us, p99 $p99_us us"
      measure wrk -t 1 -c 100 -d "${duration}s" --latency "$url"
      echo "$s kwrk100 $cpu_us" >>"$tmp/results"
      echo "$s kp99_100 $p99_us" >>"$tmp/results"
      line+="  wrk -c 100: $cpu_us us, p99 $p99_us us"
      measure ab -k -q -r -s 30 -n "$requests" -c 10 "$url"
      echo "$s kab10 $cpu_us" >>"$tmp/results"
      echo "$s cs10 $cs_per" >>"$tmp/results"
      line+="  ab -k -c 10: $cpu_us us ($cs_per cs)"
      stop
      echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
      continue
    fi
    measure ab -q -r -s 30 -n "$requests" -c 10 "$url"
    echo "$s ab10 $cpu_us" >>"$tmp/results"
    echo "$s cs10 $cs_per" >>"$tmp/results"
    line+="  ab -c 10: $cpu_us us ($cs_per cs)"
    measure ab -q -r -s 30 -n "$requests" -c 100 "$url"
    echo "$s ab100 $cpu_us" >>"$tmp/results"
    line+="  ab -c 100: $cpu_us us"
    measure wrk -t 1 -c 10 -d "${duration}s" -H 'Connection: close' "$url"
    echo "$s wrk10 $cpu_us" >>"$tmp/results"
    line+="  wrk -c 10: $cpu_us us"
    measure ab -q -r -s 30 -n "$c1_requests" -c 1 "$url"
    rps=$(awk '/^Requests per second:/ { print $4 }' "$tmp/load")
    mean=$(awk '/^Time per request:/ && /\(mean\)/ { print $4 }' "$tmp/load")
    echo "$s rps1 ${rps:-NA}" >>"$tmp/results"
    echo "$s mean1 ${mean:-NA}" >>"$tmp/results"
    line+="  ab -c 1: ${rps:-NA}/s ${mean:-NA} ms"
    stop
    echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
  done
done

# System calls per request, one run per server under strace -f -c.
if [ "$strace_requests" -gt 0 ]; then
  for s in "${servers[@]}"; do
    port=$(quolen_free_port "$port")
    start "$s" "$port"
    keep_flag=()
    [ "$kept" = 0 ] || keep_flag=(-k)
    taskset -c "$client_cpu" ab "${keep_flag[@]}" -q -r -n 300 -c 10 "http://127.0.0.1:$port/" >/dev/null 2>&1 || true
    strace -f -c -o "$tmp/strace" -p "$pid" 2>"$tmp/strace.err" &
    sp=$!
    for _ in $(seq 50); do grep -q attached "$tmp/strace.err" 2>/dev/null && break; sleep 0.1; done
    sleep 0.3
    taskset -c "$client_cpu" ab "${keep_flag[@]}" -q -r -s 30 -n "$strace_requests" -c 10 "http://127.0.0.1:$port/" >"$tmp/load" 2>&1 || true
    kill -INT "$sp" 2>/dev/null || true
    wait "$sp" 2>/dev/null || true
    stop
    n=$(awk '/^Complete requests:/ { print $3 }' "$tmp/load")
    [ -n "$n" ] && [ "$n" != 0 ] || continue
    echo "$s calls $(awk -v n="$n" '/^------/ { d++; next } d == 1 && NF >= 5 { s += $4 } END { printf "%.1f", s / n }' "$tmp/strace")" >>"$tmp/results"
    echo "system calls of $s per request: $(awk -v n="$n" '/^------/ { d++; next } d == 1 && NF >= 5 { printf "%s %.2f  ", $NF, $4 / n }' "$tmp/strace")"
  done
fi

median() {
  awk -v s="$1" -v p="$2" '$1 == s && $2 == p && $3 != "NA" { print $3 }' "$tmp/results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "NA"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g", m }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b }'; }
declare -A label=([nginx]="nginx, one worker" [go]="Go net/http, GOMAXPROCS=1" [node]="Node http"
  [headless]="**ours, headless** (no body wait)" [window]="ours, the window's rule (1 ms body wait)")
[ "$kept" = 0 ] || label[headless]="**ours, headless --keep-alive**"
label[before]="ours before ($before, headless)"
{
  kind=""
  [ "$kept" = 0 ] || kind=", kept connections"
  echo "# HTTP load benchmark$kind ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs, medians of $rounds interleaved rounds)"
  echo
  if [ "$kept" = 1 ]; then
    echo "Servers on CPU $server_cpu, clients on CPU $client_cpu, kept connections, a $(stat -c %s "$tmp/body")-byte body."
    columns="kwrk10 kwrk100 kab10 kp99_10 kp99_100 krps10 cs10 calls"
  else
    echo "Servers on CPU $server_cpu, clients on CPU $client_cpu, a new connection per request, a $(stat -c %s "$tmp/body")-byte body."
    columns="ab10 ab100 wrk10 rps1 mean1 cs10 calls"
  fi
  echo "CPU is the server's task-clock per request; in brackets the ratio to nginx in the same run."
  echo
  if [ "$kept" = 1 ]; then
    echo "| server | CPU us/req wrk -c 10 | wrk -c 100 | ab -k -c 10 | p99 us wrk -c 10 | p99 us wrk -c 100 | req/s wrk -c 10 | context switches/req (ab -k) | system calls/req (ab -k) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| server | CPU us/req ab -c 10 | ab -c 100 | wrk -c 10 | req/s ab -c 1 | mean ms ab -c 1 | context switches/req | system calls/req |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  fi
  for s in "${servers[@]}"; do
    row="| ${label[$s]} "
    for p in $columns; do
      v=$(median "$s" "$p")
      n=$(median nginx "$p")
      if [ "$s" != nginx ] && [ "$p" != rps1 ] && [ "$p" != krps10 ] && [ "$v" != NA ] && [ "$n" != NA ]; then
        row+="| $v ($(ratio "$v" "$n") x) "
      else
        row+="| $v "
      fi
    done
    echo "$row|"
  done
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$tmp/table"
[ -z "$markdown" ] || cp "$tmp/table" "$markdown"
