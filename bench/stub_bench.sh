#!/usr/bin/env bash
# The stubs' start-up, memory and CPU per request, with 1 and 1000 mapping files, beside
# WireMock when its jar is there (npm package wiremock, run by Java 17): see bench/stub_bench.py.
# Usage: bench/stub_bench.sh [--wiremock JAR] [--starts N] [--requests N] [--seconds S] [--admin-only]
# Without --wiremock, the jar that scripts/wiremock_differential.sh installed is used when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh disable=SC1091
. scripts/deps.sh
quolen_need_packages python3 wrk apache2-utils util-linux
[ "$(nproc)" -ge 3 ] || { echo "needs at least 3 CPUs (the server on one, wrk on two)" >&2; exit 1; }
build=${QUOLEN_BUILD_DIR:-build}
[ -x "$build/quolentest" ] || { echo "no $build/quolentest; run ./test.sh first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
jar=${QUOLEN_WIREMOCK_DIR:-/var/cache/quolen-wiremock}/node_modules/wiremock/build/wiremock-standalone-3.13.2.jar
case " $* " in
  *" --wiremock "*) ;;
  *) if [ -f "$jar" ]; then set -- --wiremock "$jar" "$@"; fi ;;
esac
exec python3 bench/stub_bench.py "$build/quolentest" "$@"
