#!/usr/bin/env bash
# Fails when a source file includes a folder that comes after its own in the layer chain
#   errors <- protocols <- core <- net/stack <- net/io <- net/server <- http <- headless <- app
# (each folder may include only itself and the folders before it).
set -euo pipefail
cd "$(dirname "$0")/.."
grep -rHE '^[[:space:]]*#[[:space:]]*include "' src | awk '
  BEGIN { n = split("errors protocols core net/stack net/io net/server http headless app", chain, " ") }
  function rank(path,   i) {
    for (i = n; i >= 1; i--) if (index(path, chain[i] "/") == 1) return i
    return 0
  }
  {
    file = substr($0, 1, index($0, ":") - 1)
    target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
    from = rank(substr(file, 5)); to = rank(target)
    if (from == 0) { print "not in the chain: " file > "/dev/stderr"; bad = 1 }
    else if (to > from) { print "against the chain: " file " includes " target > "/dev/stderr"; bad = 1 }
  }
  END { if (bad) exit 1; print "layers: every include follows the chain" }'
