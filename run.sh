#!/usr/bin/env bash
# Builds the program and starts it: without arguments the window, with arguments the headless
# mode (e.g. ./run.sh --headless --port 8080), which needs no display.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
quolen_need_packages "${QUOLEN_BUILD_PACKAGES[@]}"

build=${QUOLEN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
# The build's own lines go to stderr: stdout is the program's (the headless mode's request log).
cmake --build "$build" --target quolentest >&2

if [ $# -gt 0 ]; then
  exec "$build/quolentest" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<MSG
quolentest is a desktop program and there is no display here (DISPLAY and WAYLAND_DISPLAY are unset).
Run it from a desktop session, or under a virtual display:
  apt-get install -y xvfb xauth && xvfb-run -s '-screen 0 1024x768x24' ./run.sh
or without its window:
  ./run.sh --headless [--port N] [--text TEXT] ...   (./run.sh --help lists the options)
The program was built as $build/quolentest.
MSG
  exit 2
fi
exec "$build/quolentest"
