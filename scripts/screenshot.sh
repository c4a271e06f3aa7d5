#!/usr/bin/env bash
# Builds the program, shows its window on a virtual X display and writes a picture of the
# window's client area to docs/window.png. Also prints the window's title, size and size hints
# as the X server sees them. Usage: scripts/screenshot.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages "${QUOLEN_BUILD_PACKAGES[@]}" xvfb xauth imagemagick x11-utils

build=${QUOLEN_BUILD_DIR:-build}
out=${1:-docs/window.png}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target quolentest
mkdir -p "$(dirname "$out")"

# The part that runs inside the virtual display. There is no window manager, so the picture
# holds the client area only: the title bar and frame belong to a window manager.
inner() {
  local program=$1 out=$2
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  QT_QPA_PLATFORM=xcb "$program" &
  quolen_pid=$!  # global: the exit trap runs after this function has returned
  trap 'kill "$quolen_pid" 2>/dev/null; wait "$quolen_pid" 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR"' EXIT
  local id="" tries=0
  until id=$(xwininfo -root -children 2>/dev/null | awk '/"Quolen test"/ {print $1; exit}') &&
        [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$quolen_pid" 2>/dev/null; then
      echo "The window did not appear." >&2
      return 1
    fi
    sleep 0.05
  done
  sleep 0.5  # let the first paint reach the screen
  local info x y w h
  info=$(xwininfo -id "$id")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
  echo "window $id: $(xprop -id "$id" WM_NAME _NET_WM_NAME | tr '\n' ' ')"
  echo "client area: ${w} x ${h} at ${x},${y}"
  xprop -id "$id" WM_NORMAL_HINTS | sed 's/^/  /'
}
# xvfb-run's sh drops exported functions, so the function goes in as text.
xvfb-run -a -s '-screen 0 800x600x24' \
  bash -c "$(declare -f inner)"'; inner "$@"' inner "$build/quolentest" "$out"
echo "wrote $out"
