#!/usr/bin/env bash
# Builds and runs the line-reading benchmark. With --strace the run is repeated under
# `strace -f -c` to check the benchmark's own system-call counts (the client thread's calls are
# included there). Usage: bench/readln_bench.sh [--strace] [streamed-heads [ping-pong-heads]]
set -euo pipefail
cd "$(dirname "$0")/.."
use_strace=0
if [ "${1:-}" = "--strace" ]; then
  use_strace=1
  shift
fi
build=${QUOLEN_BUILD_DIR:-build}
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target readln_bench >/dev/null
"$build/readln_bench" "$@"
if [ "$use_strace" = 1 ]; then
  . scripts/deps.sh
  quolen_need_packages strace
  strace -f -c -e trace=poll,recvfrom,sendto "$build/readln_bench" "$@"
fi
