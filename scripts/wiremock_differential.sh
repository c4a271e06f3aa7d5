#!/usr/bin/env bash
# The stubs beside the real WireMock: one mapping directory served by both, the same requests
# sent to both and their answers compared (scripts/wiremock_differential.py). WireMock comes
# from the npm package wiremock (its standalone jar), pinned, installed once into a folder
# reused between runs (as ccache's is), and runs on Debian's Java 17.
# Usage: scripts/wiremock_differential.sh   (after ./test.sh, which builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
if ! command -v java >/dev/null 2>&1; then
  # Slim images leave out the manual folders, and the JRE's setup links its manual pages there.
  mkdir -p /usr/share/man/man1 2>/dev/null || true
  quolen_need_packages openjdk-17-jre-headless
fi
quolen_need_packages python3
# A Node of its own (NodeSource's nodejs carries npm) is used as it is; else Debian's.
command -v npm >/dev/null 2>&1 || quolen_need_packages nodejs npm
build=${QUOLEN_BUILD_DIR:-build}
app=${QUOLEN_APP:-$build/quolentest}
if [ ! -x "$app" ]; then
  echo "differential: no program at $app; run ./test.sh first" >&2
  exit 1
fi
version=3.13.2
cache=${QUOLEN_WIREMOCK_DIR:-/var/cache/quolen-wiremock}
jar="$cache/node_modules/wiremock/build/wiremock-standalone-$version.jar"
stamp="$cache/.installed-wiremock-$version"
if [ ! -e "$stamp" ] || [ ! -f "$jar" ]; then
  mkdir -p "$cache"
  (cd "$cache" && npm install --no-audit --no-fund --no-save --silent "wiremock@$version")
  [ -f "$jar" ] || { echo "differential: npm's wiremock@$version has no $jar" >&2; exit 1; }
  touch "$stamp"
fi
exec timeout 300 python3 scripts/wiremock_differential.py "$app" "$jar"
