#!/usr/bin/env bash
# Start-up benchmark: how long a server takes from its exec to its first whole and right reply,
# how long from SIGTERM to its end, and how much memory it holds once idle; the headless mode
# (build/quolentest --headless --quiet) beside nginx (one worker, no master process) and Go's
# net/http (bench/peers/fixed_text.go, GOMAXPROCS=1), each answering with the program's reply
# text, measured in the same run. Each round starts every server once, in turn (interleaved, so
# that other work on a shared machine disturbs them alike); the table gives medians.
# build/startup_client runs each start: the server on CPU 0, the client on CPU 1 (--cpus); it asks
# GET / on 127.0.0.1 every 20 us until the reply is right, waits --idle-ms, reads VmRSS, then
# sends SIGTERM and waits for the end.
# Usage: bench/startup.sh [--rounds R] [--idle-ms MS] [--before PATH] [--cpus S,C] [--markdown FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/startup.sh [--rounds R] [--idle-ms MS] [--before PATH] [--cpus S,C] [--markdown FILE]
  --rounds R      interleaved rounds (default 20)
  --idle-ms MS    idle time after the first reply before the memory is read (default 500)
  --before PATH   also measure that quolentest (e.g. a build of an earlier commit), in the same rounds
  --cpus S,C      the CPU of the servers and the CPU of the client (default 0,1)
  --markdown FILE also write the table to FILE
USAGE
}

rounds=20 idle_ms=500 before="" markdown="" cpus=0,1
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2?}; shift ;;
    --idle-ms) idle_ms=${2?}; shift ;;
    --before) before=${2?}; shift ;;
    --cpus) cpus=${2?}; shift ;;
    --markdown) markdown=${2?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$rounds" "$idle_ms"; do
  [[ $n =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
done
[ "$rounds" -ge 1 ] && [[ $cpus =~ ^[0-9]+,[0-9]+$ ]] || { usage >&2; exit 2; }
server_cpu=${cpus%,*} client_cpu=${cpus#*,}

# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
# shellcheck source=bench/nginx.sh disable=SC1091
. bench/nginx.sh
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh
nginx_was_installed=0
dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' && nginx_was_installed=1
quolen_need_packages nginx-light golang-go procps
if [ "$nginx_was_installed" = 0 ] && [ -d /run/systemd/system ]; then
  systemctl stop nginx 2>/dev/null || true # the package may have started it as a service
fi
[ "$(nproc)" -ge 2 ] || { echo "startup: needs at least 2 CPUs" >&2; exit 1; }
build=${QUOLEN_BUILD_DIR:-build}
for program in "$build/quolentest" "$build/startup_client" ${before:+"$before"}; do
  [ -x "$program" ] || { echo "startup: no $program; build it with ./test.sh" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/quolen-startup.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# The bytes the program's initial reply text becomes on the wire: every server sends them.
CONTENT_TYPE='text/html; charset=ISO-8859-1'
printf '%s\r\n' "$(quolen_initial_reply_line)" | iconv -f UTF-8 -t ISO-8859-1 >"$tmp/body"
nginx_body=$(cat "$tmp/body" && echo .)
nginx_body=${nginx_body%.}
nginx_body=${nginx_body//\\/\\\\} nginx_body=${nginx_body//\"/\\\"}
nginx_body=${nginx_body//$'\r'/\\r} nginx_body=${nginx_body//$'\n'/\\n}

# The Go peer, built offline from Debian's packages.
GOCACHE=$tmp/gocache GO111MODULE=off go build -o "$tmp/fixed_text_go" bench/peers/fixed_text.go

servers=(nginx go headless)
[ -z "$before" ] || servers+=(before)
# Runs one start of server $1 on port $2 and appends "server start stop rss anon file exit listen".
measure() {
  local name=$1 port=$2 smaps=() cmd=() env=() line
  [ "$r" != "$rounds" ] || smaps=(--smaps "$tmp/$name.smaps")
  case $name in
    nginx)
      # shellcheck disable=SC2207 # the command line is split into words on purpose
      cmd=($(quolen_nginx_command "$tmp/nginx$port" 64 <<CONF
  default_type "$CONTENT_TYPE";
  server { listen 127.0.0.1:$port; location / { return 200 "$nginx_body"; } }
CONF
      )) ;;
    go)
      env=(--env GOMAXPROCS=1)
      cmd=("$tmp/fixed_text_go" -port "$port" -body "$tmp/body" -type "$CONTENT_TYPE") ;;
    headless) cmd=("$build/quolentest" --headless --quiet --port "$port") ;;
    before) cmd=("$before" --headless --quiet --port "$port") ;;
  esac
  if ! line=$("$build/startup_client" --port "$port" --expect "$tmp/body" \
    --server-cpu "$server_cpu" --client-cpu "$client_cpu" --idle-ms "$idle_ms" \
    --log "$tmp/$name.log" "${env[@]}" "${smaps[@]}" -- "${cmd[@]}"); then
    echo "startup: $name failed; its output:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  fi
  echo "$name $line" >>"$tmp/results"
}

: >"$tmp/results"
port=$(quolen_free_port)
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  line="round $r"
  for s in "${servers[@]}"; do
    port=$(quolen_free_port "$port")
    measure "$s" "$port"
    line+="  $s $(tail -n 1 "$tmp/results" | awk '{ printf "%.2f ms %.1f MB", $2, $4 / 1024 }')"
  done
  echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
done

# The median of column $2 for server $1, divided by $3 (default 1).
median() {
  awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$tmp/results" | sort -g |
    awk -v d="${3:-1}" '{ v[NR] = $1 } END { if (NR == 0) { print "NA"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / d }'
}
range() {
  awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$tmp/results" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[1], v[NR] }'
}
exits() { awk -v s="$1" '$1 == s { print $7 }' "$tmp/results" | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b }'; }
declare -A label=([nginx]="nginx, one worker" [go]="Go net/http, GOMAXPROCS=1"
  [headless]="**ours, headless** ($build/quolentest)" [before]="ours, headless, before ($before)")
{
  echo "# Start-up benchmark ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs, medians of $rounds interleaved rounds)"
  echo
  echo "Server on CPU $server_cpu, client on CPU $client_cpu. Start: exec to the first whole 200 reply with the $(stat -c %s "$tmp/body")-byte"
  echo "body (to listening: to the first connect taken); stop: SIGTERM to the end; memory: $idle_ms ms after"
  echo "that reply. In brackets the ratio to Go's."
  echo
  echo "| server | start ms (range) | of it to listening | stop ms (range) | RSS MB idle | of it anonymous | of it file-backed | exit on SIGTERM |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|"
  gs=$(median go 2) grss=$(median go 4 1024)
  for s in "${servers[@]}"; do
    st=$(median "$s" 2) rss=$(median "$s" 4 1024)
    echo "| ${label[$s]} | $st ($(ratio "$st" "$gs") x; $(range "$s" 2)) | $(median "$s" 8) | $(median "$s" 3) ($(range "$s" 3)) | $rss ($(ratio "$rss" "$grss") x) | $(median "$s" 5 1024) | $(median "$s" 6 1024) | $(exits "$s") |"
  done
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$tmp/table"

# Where the headless mode's memory is, from the last round: resident kB by mapping.
for s in headless before; do
  [ -f "$tmp/$s.smaps" ] || continue
  echo
  echo "Resident memory of $s by mapping (last round, kB; thread stacks and heaps other than the"
  echo "main one are among the unnamed anonymous mappings):"
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name); next }
    /^Rss:/ { rss[name] += $2 }
    /^Anonymous:/ { anon[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%8d %8d  %s\n", rss[n], anon[n], n }' "$tmp/$s.smaps" |
    sort -rn | awk 'BEGIN { print "     rss     anon  mapping" } { print; t += $1 } END { printf "%8d           in all\n", t }'
done | tee -a "$tmp/table"
[ -z "$markdown" ] || cp "$tmp/table" "$markdown"
