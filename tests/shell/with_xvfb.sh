#!/usr/bin/env bash
# Runs a command on a display of its own (Xvfb), which ends with it.
set -euo pipefail
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
read -r -t 10 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display" WEBKIT_A11Y_BUS_ADDRESS=
"$@"
