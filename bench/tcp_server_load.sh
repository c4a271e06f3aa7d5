#!/usr/bin/env bash
# Load benchmark over loopback: our server side by side with nginx (one worker, returning the
# same body), a new connection per request. Servers run on CPU 0, the load generators (ab, wrk)
# on CPU 1. Reports requests/s, p99 latency, errors, the server's CPU time per request and, on
# request, its system calls per request. bench/http_load.sh runs it for the HTTP server.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/tcp_server_load.sh [--quick] [--ours CMD] [--requests N] [--duration S]
         [--body-file FILE] [--content-type TYPE] [--strace N] [--title TEXT] [--markdown FILE]
  --ours CMD       our server's command line; %PORT% is replaced by the port it must listen on
                   (default: $QUOLEN_BENCH_OURS, else "build/tcp_server_bench --port %PORT%";
                   "" measures nginx only)
  --body-file FILE the reply body that nginx returns and that ours must return too (default: the
                   47-byte body of build/tcp_server_bench)
  --content-type TYPE  nginx's Content-Type (default text/plain)
  --strace N       also count each server's system calls under strace -f -c over N requests of
                   ab -c 10, and print them per request
  --requests N     requests per ab point (default 50000; 2000 with --quick)
  --duration S     seconds per wrk point (default 5; 2 with --quick)
  --quick          short run to check that everything works
  --title TEXT     the heading of the Markdown output (default: TCP server load benchmark)
  --markdown FILE  also write the results as a Markdown table to FILE
USAGE
}

ours_cmd=${QUOLEN_BENCH_OURS-"build/tcp_server_bench --port %PORT%"}
quick=0 requests="" duration="" markdown="" body_file="" content_type=text/plain strace_requests=0
title="TCP server load benchmark"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --ours) ours_cmd=${2?--ours needs a command}; shift ;;
    --requests) requests=${2?--requests needs a number}; shift ;;
    --duration) duration=${2?--duration needs seconds}; shift ;;
    --markdown) markdown=${2?--markdown needs a file}; shift ;;
    --body-file) body_file=${2?--body-file needs a file}; shift ;;
    --content-type) content_type=${2?--content-type needs a type}; shift ;;
    --strace) strace_requests=${2?--strace needs a number}; shift ;;
    --title) title=${2?--title needs a text}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  requests=${requests:-2000} duration=${duration:-2}
else
  requests=${requests:-50000} duration=${duration:-5}
fi
[[ $requests =~ ^[0-9]+$ && $requests -ge 500 ]] || { echo "--requests must be a number >= 500" >&2; exit 2; }
[[ $duration =~ ^[0-9]+$ && $duration -ge 1 ]] || { echo "--duration must be whole seconds >= 1" >&2; exit 2; }
[[ $strace_requests =~ ^[0-9]+$ ]] || { echo "--strace must be a number" >&2; exit 2; }
[ -z "$body_file" ] || [ -r "$body_file" ] || { echo "--body-file: cannot read $body_file" >&2; exit 2; }
[[ $content_type != *[\"\\\$]* ]] || { echo "--content-type: no quotes, backslashes or dollars" >&2; exit 2; }

AB_POINTS=(1 10 100 500) # ab concurrency, no keep-alive: one connection per request
WRK_POINTS=(10 100)      # wrk connections; it reconnects whenever the server closes
AB_TIME_CAP=120          # seconds: bounds an ab point against a server that crawls
# The fixed reply body of build/tcp_server_bench, exactly 47 bytes.
DEFAULT_BODY=$'Quolen test load benchmark, fixed reply body.\r\n'

die() { echo "tcp_server_load: $*" >&2; exit 1; }
note() { echo "$*"; notes+=("$*"); }
notes=()

# --- tools (Debian packages, installed only when missing) -------------------------------------
# shellcheck source=scripts/deps.sh disable=SC1091 # followed with shellcheck -x from the top folder
. scripts/deps.sh
nginx_was_installed=0
dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' && nginx_was_installed=1
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh
quolen_need_packages nginx-light apache2-utils wrk util-linux procps curl
[ "$strace_requests" = 0 ] || quolen_need_packages strace
if [ "$nginx_was_installed" = 0 ]; then
  # The package may have started nginx as a system service; this script wants no such thing.
  if [ -d /run/systemd/system ]; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  elif [ -s /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; then
    invoke-rc.d nginx stop >/dev/null 2>&1 || kill "$(cat /run/nginx.pid)" || true
  fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ "$(nproc)" -ge 2 ] || die "needs at least 2 CPUs (server on CPU 0, client on CPU 1)"
CLK_TCK=$(getconf CLK_TCK)
# The 500-connection point needs well over 1000 descriptors on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 1100 ] ||
  echo "warning: open-file limit is $(ulimit -n); the 500-connection point may fail" >&2

tmp=$(mktemp -d /tmp/quolen-load.XXXXXX)
declare -A pid port
servers=()
helpers=() # processes beside the servers (strace), ended on exit

# User + system clock ticks (fields 14 and 15 of /proc/PID/stat) of a whole server.
ticks() {
  local sum=0 p s f
  for p in $(quolen_tree_pids "$1"); do
    s=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    read -ra f <<<"${s##*) }" # fields from 3 on; the name in field 2 may hold blanks
    sum=$((sum + f[11] + f[12]))
  done
  echo "$sum"
}
cleanup() {
  local name p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  for name in "${servers[@]}"; do
    for p in $(quolen_tree_pids "${pid[$name]}"); do kill "$p" 2>/dev/null || true; done
  done
  for name in "${servers[@]}"; do
    for _ in $(seq 50); do kill -0 "${pid[$name]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pid[$name]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The body both servers return, and the same as an nginx string ("\r", "\n", quotes escaped).
body=$tmp/body
if [ -n "$body_file" ]; then cp "$body_file" "$body"; else printf '%s' "$DEFAULT_BODY" >"$body"; fi
BODY_BYTES=$(stat -c %s "$body")
nginx_body=$(cat "$body" && echo .)
nginx_body=${nginx_body%.}
[[ $nginx_body != *'$'* ]] || { echo "the body may not hold a dollar sign (nginx reads it as a variable)" >&2; exit 2; }
nginx_body=${nginx_body//\\/\\\\} nginx_body=${nginx_body//\"/\\\"}
nginx_body=${nginx_body//$'\r'/\\r} nginx_body=${nginx_body//$'\n'/\\n}

# shellcheck disable=SC2119 # no ports to leave out
free_port() { quolen_free_port || die "no free port found"; }
alive() { kill -0 "${pid[$1]}" 2>/dev/null; }
died() {
  local rc=0
  wait "${pid[$1]}" || rc=$?
  die "server '$1' died (exit status $rc); the end of its output:"$'\n'"$(tail -n 20 "$tmp/$1.log")"
}
# Starts "$@" on CPU 0 and waits, a bounded number of times, until its port accepts connections.
start_server() {
  local name=$1
  shift
  taskset -c 0 "$@" >"$tmp/$name.log" 2>&1 &
  pid[$name]=$!
  servers+=("$name")
  for _ in $(seq 100); do
    alive "$name" || died "$name"
    (exec 3<>"/dev/tcp/127.0.0.1/${port[$name]}") 2>/dev/null && return 0
    sleep 0.1
  done
  die "server '$name' does not accept connections on port ${port[$name]} after 10 s"
}
# One plain request; prints what the server sent, and checks that the body is the expected one.
show_reply() {
  local name=$1 head_bytes hdrs
  curl -sS --max-time 5 -D "$tmp/head" -o "$tmp/got" "http://127.0.0.1:${port[$name]}/" ||
    die "server '$name' gave no reply to a plain GET"
  head_bytes=$(stat -c %s "$tmp/head")
  hdrs=$(($(grep -c . "$tmp/head") - 1))
  note "$name replies ($((head_bytes + $(stat -c %s "$tmp/got"))) bytes: $head_bytes of status line and $hdrs headers, $(stat -c %s "$tmp/got") of body):"
  while IFS= read -r line; do [ -z "${line%$'\r'}" ] || note "    ${line%$'\r'}"; done <"$tmp/head"
  cmp -s "$tmp/got" "$body" || note "    warning: that body is not the expected $BODY_BYTES bytes"
}

# --- nginx: one worker, a fixed reply, everything under the temporary directory ---------------
port[nginx]=$(free_port)
mkdir -p "$tmp/nginx"
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);" # else the worker would drop to nobody
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  default_type "$content_type";
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:${port[nginx]};
    location / { return 200 "$nginx_body"; }
  }
}
CONF
start_server nginx "$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log"

# --- ours: started the same way, when its binary exists ---------------------------------------
if [ -n "$ours_cmd" ]; then
  [[ $ours_cmd == *%PORT%* ]] || die "the --ours command must contain %PORT%"
  read -ra words <<<"$ours_cmd"
  if command -v "${words[0]}" >/dev/null; then
    port[ours]=$(free_port)
    start_server ours bash -c "exec ${ours_cmd//%PORT%/${port[ours]}}"
  else
    note "Our server '${words[0]}' is missing (build it, or give --ours CMD): measuring nginx only."
  fi
fi

note "nginx: $("$NGINX" -v 2>&1 | sed 's/.*: //'), 1 worker; $(ab -V | head -n 1 | sed 's/^This is \([^,]*\), Version \([^ ]*\).*/\1 \2/'); $(wrk -v 2>&1 | head -n 1 | sed 's/ \[.*//')"
note "ab: $requests requests per point, no keep-alive; wrk: ${duration}s per point, 1 thread, reconnects after each reply"
note "CPU time from /proc/PID/stat in ticks of 1/$CLK_TCK s, so short runs are coarse; load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${servers[@]}"; do
  show_reply "$name"
  taskset -c 1 ab -q -r -n 500 -c 10 "http://127.0.0.1:${port[$name]}/" >/dev/null 2>&1 || true # warm-up
done

# --- measuring ---------------------------------------------------------------------------------
declare -A res # "point|server" -> "req/s p99ms errors non2xx cpu_us_per_request"
points=()
# Runs one load point against one server; the client's report goes to $out.
measure() {
  local point=$1 name=$2 tool=$3 conc=$4 out="$tmp/out" csv="$tmp/pct.csv" t0 t1 n rps p99 err non2xx
  local url="http://127.0.0.1:${port[$name]}/"
  t0=$(ticks "${pid[$name]}")
  if [ "$tool" = ab ]; then
    taskset -c 1 ab -q -r -s 20 -t "$AB_TIME_CAP" -n "$requests" -c "$conc" -e "$csv" "$url" >"$out" 2>&1 || true
  else
    taskset -c 1 wrk -t 1 -c "$conc" -d "${duration}s" --timeout 5s --latency "$url" >"$out" 2>&1 || true
  fi
  t1=$(ticks "${pid[$name]}")
  alive "$name" || died "$name"
  if [ "$tool" = ab ]; then
    n=$(awk '/^Complete requests:/ { print $3 }' "$out")
    rps=$(awk '/^Requests per second:/ { print $4 }' "$out")
    p99=$(awk -F, '$1 == 99 { print $2 }' "$csv" 2>/dev/null)
    err=$(awk '/^Failed requests:/ { s += $3 } /^Write errors:/ { s += $3 } END { print s + 0 }' "$out")
    non2xx=$(awk '/^Non-2xx responses:/ { print $3 }' "$out")
  else
    n=$(awk '/ requests in / { print $1 }' "$out")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p99=$(awk '$1 == "99%" { v = $2 + 0; if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /[0-9]s$/) v *= 1000; print v }' "$out")
    err=$(awk '/Socket errors:/ { gsub(/,/, ""); s = $4 + $6 + $8 + $10 } END { print s + 0 }' "$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$out")
  fi
  if [ -z "$n" ] || [ -z "$rps" ] || [ "$n" = 0 ]; then
    echo "warning: $tool gave no result for $name at $point:" >&2
    tail -n 2 "$out" >&2
    res["$point|$name"]="- - failed - -"
    return
  fi
  res["$point|$name"]="$rps ${p99:--} $err ${non2xx:-0} $(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')"
}
for c in "${AB_POINTS[@]}"; do points+=("ab -c $c"); done
for c in "${WRK_POINTS[@]}"; do points+=("wrk -c $c"); done
for point in "${points[@]}"; do
  read -r tool _ conc <<<"$point"
  for name in "${servers[@]}"; do
    echo "measuring $name: $point" >&2
    measure "$point" "$name" "$tool" "$conc"
  done
done
note "load average after the timed points: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- system calls per request ------------------------------------------------------------------
# strace -f -c on every process of a server (nginx: master and worker; ours: every thread, and
# each thread started meanwhile) over $strace_requests requests of ab -c 10. strace slows a server
# down many times, so this runs apart from the timed points above.
declare -A calls=()   # "server|syscall" -> calls per request
declare -A call_names=() # every syscall seen
declare -A calls_total=()
count_syscalls() {
  local name=$1 args=() p sp n
  for p in $(quolen_tree_pids "${pid[$name]}"); do args+=(-p "$p"); done
  taskset -c 0 strace -f -c -o "$tmp/$name.strace" "${args[@]}" 2>"$tmp/strace.err" &
  sp=$!
  helpers+=("$sp")
  for _ in $(seq 50); do
    [ "$(grep -c 'attached' "$tmp/strace.err")" -ge $((${#args[@]} / 2)) ] && break
    sleep 0.1
  done
  taskset -c 1 ab -q -r -s 20 -n "$strace_requests" -c 10 "http://127.0.0.1:${port[$name]}/" >"$tmp/ab.strace" 2>&1 || true
  n=$(awk '/^Complete requests:/ { print $3 }' "$tmp/ab.strace")
  kill -INT "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
  if [ -z "$n" ] || [ "$n" = 0 ] || [ ! -s "$tmp/$name.strace" ]; then
    echo "warning: no system call count for $name: $(tail -n 1 "$tmp/ab.strace") $(tail -n 1 "$tmp/strace.err")" >&2
    return
  fi
  # Rows between the two dashed lines: % time, seconds, usecs/call, calls, [errors,] syscall.
  while read -r sc per; do
    calls["$name|$sc"]=$per
    call_names[$sc]=1
  done < <(awk -v n="$n" '/^------/ { d++; next } d == 1 && NF >= 5 { printf "%s %.2f\n", $NF, $4 / n }' "$tmp/$name.strace")
  calls_total[$name]=$(awk -v n="$n" '/^------/ { d++; next } d == 1 && NF >= 5 { s += $4 } END { printf "%.1f", s / n }' "$tmp/$name.strace")
  note "system calls of $name counted over $n requests of ab -c 10 under strace -f -c"
}
if [ "$strace_requests" -gt 0 ]; then
  for name in "${servers[@]}"; do
    echo "counting system calls of $name" >&2
    count_syscalls "$name"
  done
fi

# --- report ------------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "x%.2f", a / b; else print "-" }'; }
rows=() # "load|server|req/s|p99 ms|errors|non-2xx|CPU us/req"
for point in "${points[@]}"; do
  for name in "${servers[@]}"; do
    read -r rps p99 err non2xx cpu <<<"${res["$point|$name"]}"
    rows+=("$point|$name|$rps|$p99|$err|$non2xx|$cpu")
  done
  if [ -n "${pid[ours]:-}" ]; then
    read -r rn _ _ _ cn <<<"${res["$point|nginx"]}"
    read -r ro _ _ _ co <<<"${res["$point|ours"]}"
    rows+=("$point|ours/nginx|$(ratio "$ro" "$rn")||||$(ratio "$co" "$cn")")
  fi
done
header="load|server|req/s|p99 ms|errors|non-2xx|CPU us/req"
echo
for row in "$header" "${rows[@]}"; do
  IFS='|' read -r a b c d e f g <<<"$row"
  printf '%-10s %-10s %10s %8s %7s %7s %10s\n' "$a" "$b" "$c" "$d" "$e" "$f" "$g"
done
# The system call table: one row per call that any server makes at least 0.05 times per request,
# the most frequent first (by the first server that makes it).
sys_rows=()
if [ "${#calls_total[@]}" -gt 0 ]; then
  sys_header="system call|$(IFS='|'; echo "${servers[*]}")"
  while read -r sc; do
    row=$sc
    for name in "${servers[@]}"; do row+="|${calls["$name|$sc"]:-}"; done
    sys_rows+=("$row")
  done < <(for sc in "${!call_names[@]}"; do
    max=0
    for name in "${servers[@]}"; do
      max=$(awk -v a="$max" -v b="${calls["$name|$sc"]:-0}" 'BEGIN { print (b > a ? b : a) }')
    done
    awk -v m="$max" 'BEGIN { exit !(m >= 0.05) }' && echo "$max $sc"
  done | sort -k1,1gr -k2 | awk '{ print $2 }')
  row="total"
  for name in "${servers[@]}"; do row+="|${calls_total[$name]:-}"; done
  sys_rows+=("$row")
  echo
  echo "System calls per request:"
  for row in "$sys_header" "${sys_rows[@]}"; do
    IFS='|' read -ra cells <<<"$row"
    printf '%-18s' "${cells[0]}"
    printf ' %10s' "${cells[@]:1}"
    echo
  done
fi
if [ -n "$markdown" ]; then
  {
    echo "# $title ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo '```text'
    printf '%s\n' "${notes[@]}"
    echo '```'
    echo
    for row in "$header" "${rows[@]}"; do
      echo "| ${row//|/ | } |"
      [ "$row" != "$header" ] || echo "|---|---|---:|---:|---:|---:|---:|"
    done
    if [ "${#sys_rows[@]}" -gt 0 ]; then
      echo
      echo "System calls per request (strace -f -c, ab -c 10):"
      echo
      for row in "$sys_header" "${sys_rows[@]}"; do
        echo "| ${row//|/ | } |"
        if [ "$row" = "$sys_header" ]; then
          printf '|---'
          for _ in "${servers[@]}"; do printf '|---:'; done
          echo '|'
        fi
      done
    fi
  } >"$markdown"
  echo "Markdown written to $markdown"
fi
