#!/usr/bin/env bash
# Builds quarn-server and runs it in the foreground.
source "$(dirname "$0")/common.sh"
configure
if cmake --build "$build" --target help | grep -q '^quarn-server:'; then
  cmake --build "$build" -j "$jobs" --target quarn-server
  exec "$build/src/server/quarn-server" "$@"
fi
cmake --build "$build" -j "$jobs"
echo "quarn-server is not built yet: everything that exists was built into $build."
