#!/usr/bin/env bash
# Takes the README's screenshot from the real program on a virtual X display.
# Usage: scripts/screenshot.sh [output.png]   (default docs/screenshot.png)
source "$(dirname "$0")/common.sh"
out=${1:-docs/screenshot.png}
install_and_build keldravon
mkdir -p "$(dirname "$out")"
# The window's own size, so the screenshot shows exactly what a user's screen would.
xvfb-run -a -s "-screen 0 1500x480x24" bash -c '
  ./build/keldravon & pid=$!
  for _ in $(seq 50); do
    xwininfo -root -tree 2>/dev/null | grep -q KELDRAVON && break
    sleep 0.1
  done
  sleep 0.5
  import -window root "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
' _ "$out"
echo "wrote $out"
