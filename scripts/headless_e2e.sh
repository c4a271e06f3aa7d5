#!/usr/bin/env bash
# The program without its window, as a CI job uses it: no display, the real binary, real clients
# (raw sockets, curl, ab; over HTTPS also openssl s_client, Python's ssl, wget, Chromium; on kept
# connections the pooling clients: Python's requests and urllib3, Go's net/http, Node's fetch,
# curl, ab -k and wrk; over HTTP/2 scripts/h2_e2e.sh).
# Usage: scripts/headless_e2e.sh   (after ./test.sh, which builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages python3 python3-requests python3-urllib3 curl apache2-utils openssl wget \
  chromium golang-go wrk
command -v node >/dev/null || quolen_need_packages nodejs
build=${QUOLEN_BUILD_DIR:-build}
app=${QUOLEN_APP:-$build/quolentest}
if [ ! -x "$app" ]; then
  echo "headless: no program at $app; run ./test.sh first" >&2
  exit 1
fi
timeout 600 python3 scripts/headless_e2e.py "$app"
scripts/h2_e2e.sh
