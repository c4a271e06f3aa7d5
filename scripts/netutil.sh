# Sourced by the scripts that start servers on this machine: small helpers around ports and
# processes.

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
