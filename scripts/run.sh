#!/usr/bin/env bash
# Builds the four deliverables (quarn, quarn-server, quarn-screen-server, libquarncdhid.so) into
# build/bin and nothing else, then runs the desktop application when a display is set (it starts its
# local server itself), else quarn-server alone in the foreground.
source "$(dirname "$0")/common.sh"
configure
cmake --build "$build" -j "$jobs" --target quarn quarn-server quarn-screen-server quarncdhid
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$build/bin/quarn" "$@"
fi
exec "$build/bin/quarn-server" "$@"
