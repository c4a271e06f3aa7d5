#!/usr/bin/env bash
# HTTP/2 in the headless mode with real clients: curl, nghttp and h2load (nghttp2's tools), Go's
# http.Client (built offline from Debian's toolchain), Node's http2 and Python's h2 (Debian's
# python3-h2, hence Debian's python3) driving frames by hand.
# Usage: scripts/h2_e2e.sh [--peer nginx]   (after ./test.sh, which builds the program)
#   --peer nginx: the checks that need no fault, against a one-worker nginx instead
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages python3 python3-h2 nghttp2-client curl golang-go openssl
command -v node >/dev/null || quolen_need_packages nodejs
[ "${1:-}" != --peer ] || quolen_need_packages nginx-light
build=${QUOLEN_BUILD_DIR:-build}
app=${QUOLEN_APP:-$build/quolentest}
if [ ! -x "$app" ]; then
  echo "h2: no program at $app; run ./test.sh first" >&2
  exit 1
fi
exec timeout 300 /usr/bin/python3 scripts/h2_e2e.py "$app" "$@"
