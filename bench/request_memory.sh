#!/usr/bin/env bash
# Peak memory of the HTTP server per byte of request input (build/request_memory_bench): 20
# unfinished heads of 1024 lines of 16 KiB, and form bodies of tiny parameters, with the handler
# leaving the parameters alone, reading every decoded one, or reading the form texts.
# Usage: bench/request_memory.sh [--bench PATH]   (another build of the program, e.g. an older one)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=
if [ "${1:-}" = "--bench" ] && [ -n "${2:-}" ]; then
  bench=$2
fi
if [ -z "$bench" ]; then
  build=${QUOLEN_BUILD_DIR:-build}
  if [ ! -d "$build" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target request_memory_bench >/dev/null
  bench=$build/request_memory_bench
fi
"$bench" heads
"$bench" form
"$bench" form --read-params
"$bench" form --read-texts
"$bench" form --mib 16 --param '&'
"$bench" form --mib 16 --param '&' --read-params
"$bench" form --mib 16 --param 'k%C3%A9y=%D0%96' --read-params
