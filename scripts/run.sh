#!/usr/bin/env bash
# Builds quarn and quarn-server, then runs the desktop application when a display is set (it starts
# its local server itself), else quarn-server alone in the foreground.
source "$(dirname "$0")/common.sh"
configure
cmake --build "$build" -j "$jobs" --target quarn quarn-server
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$build/bin/quarn" "$@"
fi
exec "$build/bin/quarn-server" "$@"
