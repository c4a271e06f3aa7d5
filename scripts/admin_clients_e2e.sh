#!/usr/bin/env bash
# The admin API through the peer's published npm clients (wiremock-captain, wiremock-rest-client),
# pinned, installed once into a folder reused between runs (as ccache's is), then the server
# ended by the admin's shutdown, which must end it with status 0.
# Usage: scripts/admin_clients_e2e.sh   (after ./test.sh, which builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages curl python3
# A Node of its own (NodeSource's nodejs carries npm) is used as it is; else Debian's.
command -v npm >/dev/null 2>&1 || quolen_need_packages nodejs npm
build=${QUOLEN_BUILD_DIR:-build}
app=${QUOLEN_APP:-$build/quolentest}
if [ ! -x "$app" ]; then
  echo "admin clients: no program at $app; run ./test.sh first" >&2
  exit 1
fi
cache=${QUOLEN_NPM_DIR:-/var/cache/quolen-npm}
pins=(wiremock-captain@4.1.3 wiremock-rest-client@1.11.0)
stamp="$cache/.installed-$(echo "${pins[*]}" | tr ' @/' '_-_')"
if [ ! -e "$stamp" ]; then
  mkdir -p "$cache"
  (cd "$cache" && npm install --no-audit --no-fund --no-save --silent "${pins[@]}")
  touch "$stamp"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
# Port 0 is not told back on stdout in a form easy to read here: a free port is asked of Python.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$app" --headless --port "$port" --admin --quiet --seed 1 2>"$scratch/stderr" &
pid=$!
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/__admin/health" >/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$scratch/stderr" >&2; exit 1; }
  sleep 0.05
done
NODE_PATH="$cache/node_modules" timeout 120 node scripts/admin_clients_e2e.js "http://127.0.0.1:$port"
curl -sf -X POST "http://127.0.0.1:$port/__admin/shutdown" >/dev/null
status=0
wait "$pid" || status=$?
pid=
if [ "$status" -ne 0 ]; then
  echo "admin clients: the server ended with status $status after the admin's shutdown" >&2
  exit 1
fi
echo "admin clients: shutdown ended the server with status 0"
