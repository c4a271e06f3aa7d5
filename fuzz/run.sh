#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for SECONDS (default 60), starting from its
# seeds. Prints each target's execution count; exits non-zero on any crash, leak or time-out.
# Usage: fuzz/run.sh [SECONDS]   (QUOLEN_FUZZ_BUILD_DIR selects the build tree, default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
. scripts/deps.sh
quolen_need_packages clang libclang-rt-14-dev cmake ninja-build

build=${QUOLEN_FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUOLEN_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
shopt -s nullglob
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts/$name"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  log="$build/fuzz_$name.log"
  # New inputs go to the build tree's corpus; the committed seeds are only read.
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    printf '%-20s ok      %s executions in %s s\n' "$name" "${runs:-?}" "$seconds"
  else
    printf '%-20s FAILED  (see %s)\n' "$name" "$log"
    grep -m 5 -E 'ERROR|SUMMARY|runtime error|check failed|Test unit written' "$log" | sed 's/^/    /' || true
    # The build tree may not outlive the run (a CI clone): print small inputs so they can be replayed.
    for unit in "$build/artifacts/$name"/*; do
      if [ "$(stat -c %s "$unit")" -le 4096 ]; then
        echo "    $(basename "$unit") base64: $(base64 -w0 "$unit")"
      fi
    done
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
