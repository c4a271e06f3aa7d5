#!/usr/bin/env bash
# Load benchmark of the program's HTTP server without its window: build/http_server_bench (the
# server set up as the window sets it up, answering with the program's initial reply text)
# beside a one-worker nginx that returns the same body with the same Content-Type and closes,
# through bench/tcp_server_load.sh: ab at concurrency 1, 10, 100 and 500 and wrk at 10 and 100,
# a new connection per request, servers on CPU 0 and clients on CPU 1, then the system calls per
# request of each under strace.
# Usage: bench/http_load.sh [--quick] [--requests N] [--duration S] [--strace N] [--markdown FILE]
#   (the options of bench/tcp_server_load.sh; --strace defaults to 5000 requests)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/common.sh disable=SC1091
. scripts/common.sh

build=${QUOLEN_BUILD_DIR:-build}
[ -x "$build/http_server_bench" ] ||
  { echo "http_load: no $build/http_server_bench; build it with ./test.sh" >&2; exit 1; }
work=$(mktemp -d /tmp/quolen-http-load.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The bytes that the program's initial reply text becomes on the wire, which nginx is to send
# as well (the bench server answers with that text by default).
printf '%s\r\n' "$(quolen_initial_reply_line)" | iconv -f UTF-8 -t ISO-8859-1 >"$work/body"
bench/tcp_server_load.sh --ours "$build/http_server_bench --port %PORT%" \
  --body-file "$work/body" --content-type 'text/html; charset=ISO-8859-1' --strace 5000 \
  --title "HTTP server load benchmark" "$@"
