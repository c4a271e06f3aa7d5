#!/usr/bin/env bash
# Builds everything and runs every test. Usage: ./test.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
quolen_need_packages "${QUOLEN_BUILD_PACKAGES[@]}"

build=${QUOLEN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLEN_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache ${QUOLEN_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
# The window tests draw offscreen, so no display is needed.
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
