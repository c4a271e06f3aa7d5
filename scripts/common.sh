# shellcheck shell=bash
# Sourced by the scripts that run the program or its server on this machine: ports, processes
# and the program's own reply text.

# Prints a TCP port on which no socket of any address family is bound, below the ephemeral range
# that clients use. Usage: quolen_free_port [exclude...]  (ports to leave out)
quolen_free_port() {
  local used p n hex
  used=" $(awk 'FNR > 1 { split($2, a, ":"); printf "%s ", a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null) "
  for p in "$@"; do
    printf -v hex '%04X' "$p"
    used+="$hex "
  done
  for ((n = 0, p = 20000 + RANDOM % 10000; n < 200; n++, p++)); do
    printf -v hex '%04X' "$p"
    [[ $used == *" $hex "* ]] || { echo "$p"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}

# Every process of a tree: the process itself and its descendants, the deepest last.
quolen_tree_pids() {
  local c
  echo "$1"
  for c in $(pgrep -P "$1"); do quolen_tree_pids "$c"; done
}

# The first line of the program's initial reply text, as the program's source defines it (the
# text itself is this line followed by CR LF). Run from the top folder.
quolen_initial_reply_line() {
  grep -h -A2 'InitialReplyLine =' src/app/*.h | sed -n 's/^[^"]*u"\([^"]*\)".*$/\1/p' | head -n 1
}
