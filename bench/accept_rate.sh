#!/usr/bin/env bash
# Accept rate against the number of connections held open. Each server is started afresh for
# each run, in interleaved rounds so that other work on a shared machine disturbs them alike.
# - paced (servers with one thread per connection): build/accept_rate_client lets at most
#   --window connects ahead of the server's accepts (its thread count tells them), so that the
#   listen queue never overflows; per step of 1000 it reports the accepts per second and the CPU
#   time the listener thread spent per accept, with the number already open.
# - sequential (every server, nginx too): one blocking connect after another, nothing sent, as
#   a plain client's loop does; a connect that finds the accept queue full waits for the SYN to
#   be sent again a second later ("stalled").
# - the floor: build/thread_create_rate, one thread creating threads that block (256 KiB
#   stacks), plain, named from outside through /proc, and taking its name from its creator.
# Prints each run and the medians per server.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/accept_rate.sh [--count N] [--rounds R] [--backlog N] [--window N] [SERVER...]
  SERVER      a command line with %PORT% and %BACKLOG% (on 127.0.0.1 or every address), or
              "nginx" (one worker, the same backlog); default: our headless mode,
              the bare thread-per-connection floor (keep-alive) and nginx
  --count N   connections to open and hold per run (default 10000)
  --rounds R  rounds (default 3)
  --backlog N listen queue of every server (default 511, the headless mode's)
  --window N  paced runs: connects ahead of the accepts (default 256; below the backlog)
The listener thread of a server is the lowest-numbered thread whose name ends in " L" (ours:
"... Listener #1" cut to 15 bytes), or else its main thread.
USAGE
}

count=10000 rounds=3 backlog=511 window=256
servers=()
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=${2?}; shift ;;
    --rounds) rounds=${2?}; shift ;;
    --backlog) backlog=${2?}; shift ;;
    --window) window=${2?}; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) servers+=("$1") ;;
  esac
  shift
done
[ ${#servers[@]} -gt 0 ] || servers=(
  "build/quolentest --headless --port %PORT% --quiet --backlog %BACKLOG%"
  "build/thread_per_connection_floor --port %PORT% --backlog %BACKLOG% --keep-alive 1"
  nginx)
for s in "${servers[@]}"; do
  [[ $s == nginx || $s == *%PORT%* ]] || { echo "'$s' has no %PORT%" >&2; exit 2; }
done
[ "$window" -lt "$backlog" ] || { echo "--window must be below --backlog" >&2; exit 2; }
for c in build/accept_rate_client build/thread_create_rate; do
  [ -x "$c" ] || { echo "$c is missing: build it first (./test.sh or cmake --build build)" >&2; exit 1; }
done
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
quolen_need_packages nginx-light iproute2
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $((count + 200)) ] ||
  { echo "open-file limit $(ulimit -n) is too low for $count connections" >&2; exit 1; }
somaxconn=$(cat /proc/sys/net/core/somaxconn)
[ "$backlog" -le "$somaxconn" ] || echo "note: the system caps every backlog at $somaxconn" >&2

tmp=$(mktemp -d /tmp/quolen-accept.XXXXXX)
server_pid=""
stop_server() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  server_pid=""
}
trap 'stop_server; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

port=$((20000 + RANDOM % 20000))
# Starts server $1 on a new port and waits (bounded) until it listens there; no connection is
# made to find out, since a server's spare or parked threads would then skew the counts.
start_server() {
  local cmd=$1 i
  port=$((port + 1))
  if [ "$cmd" = nginx ]; then
    cmd=$(quolen_nginx_command "$tmp/nginx$port" $((count + 500)) <<CONF
  server { listen 127.0.0.1:$port backlog=$backlog; location / { return 200 "x"; } }
CONF
)
    sed -i "s/^worker_processes 1;/worker_processes 1;\nworker_rlimit_nofile $((count + 1000));/" \
      "$tmp/nginx$port/nginx.conf"
  else
    cmd=${cmd//%PORT%/$port}
    cmd=${cmd//%BACKLOG%/$backlog}
  fi
  bash -c "exec $cmd" >/dev/null 2>"$tmp/server.err" &
  server_pid=$!
  for ((i = 0; i < 200; i++)); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the server '$cmd' did not start: $(cat "$tmp/server.err")" >&2
  exit 1
}
listener_tid() {
  local t best=""
  for t in /proc/"$server_pid"/task/*; do
    if [[ $(cat "$t/comm" 2>/dev/null) == *" L" ]]; then
      t=${t##*/}
      if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    fi
  done
  echo "${best:-$server_pid}"
}
# Runs the client with the given arguments, the connections held until it has reported; prints
# its lines.
client() {
  printf 'close\n' | build/accept_rate_client --port "$port" --count "$count" --timeout 180 "$@" || true
}

results="$tmp/results"
: >"$results"
for ((round = 1; round <= rounds; round++)); do
  echo "--- round $round of $rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for s in "${servers[@]}"; do
    name=${s%% *}
    if [ "$s" != nginx ]; then
      start_server "$s"
      client --pid "$server_pid" --tid "$(listener_tid)" --window "$window" --step 1000 >"$tmp/out"
      stop_server
      sed "s|^|$name paced: |" "$tmp/out"
      awk -v n="$name" '/^step/ { print n, "paced", $4, $8, $10 }' "$tmp/out" >>"$results"
    fi
    start_server "$s"
    client --step "$count" >"$tmp/out"
    stop_server
    sed "s|^|$name sequential: |" "$tmp/out" | grep -v '^.*: step'
    awk -v n="$name" '/^done/ { print n, "sequential", $6, $11 }' "$tmp/out" >>"$results"
  done
  for mode in "" "--name 1" "--inherit-name 1"; do
    # shellcheck disable=SC2086 # the mode is two words or none
    build/thread_create_rate --count "$count" --step "$count" $mode >"$tmp/out"
    label="create${mode:+ ${mode% 1}}"
    echo "floor: $(head -1 "$tmp/out"): $(awk '/^step/ { print $6 " us wall, " $8 " us creator CPU per thread" }' "$tmp/out")"
    awk -v n="${label// /}" '/^step/ { print n, "floor", 0, $8, 0 }' "$tmp/out" >>"$results"
  done
done

median() {
  sort -n | awk '{ v[NR] = $1 }
    END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]
          else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The values of field $3 of the results of kind $2 of server $1.
values() { awk -v n="$1" -v k="$2" -v f="$3" '$1 == n && $2 == k { print $f }' "$results"; }
# The servers with results of kind $1, in the order they ran.
names() { awk -v k="$1" '$2 == k && !seen[$1]++ { print $1 }' "$results"; }
echo
echo "medians of $rounds rounds, $count connections, backlog $backlog, $(nproc) CPUs, $(uname -r):"
echo
echo "| server | open before | accepts/s (paced) | listener CPU us per accept |"
echo "|---|---:|---:|---:|"
names paced | while read -r name; do
  values "$name" paced 3 | sort -n -u | while read -r open; do
    rate=$(awk -v n="$name" -v o="$open" '$1 == n && $2 == "paced" && $3 == o { print $4 }' "$results" | median)
    cpu=$(awk -v n="$name" -v o="$open" '$1 == n && $2 == "paced" && $3 == o { print $5 }' "$results" | median)
    echo "| $name | $open | $rate | $cpu |"
  done
done
echo
echo "| server | sequential connects: seconds for all | connects stalled by a full queue |"
echo "|---|---:|---:|"
names sequential | while read -r name; do
  echo "| $name | $(values "$name" sequential 3 | median) | $(values "$name" sequential 4 | median) |"
done
echo
echo "| one thread creating threads that block | creator CPU us per thread |"
echo "|---|---:|"
names floor | while read -r name; do
  case $name in
    create) label="pthread_create" ;;
    create--name) label="pthread_create, then named through /proc" ;;
    *) label="pthread_create, the name taken from the creator" ;;
  esac
  echo "| $label | $(values "$name" floor 4 | median) |"
done
