#!/bin/sh
# Regenerates the Web UI's screenshots from a built tree: the theme references of the browser tests
# and the help media. Usage: scripts/web_screenshots.sh [--references] [--help-media] (default: both).
# The help media are embedded into quarn-server: rebuild after running this.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
[ $# -gt 0 ] || set -- --references --help-media
exec node "$root/tests/web/browser/screenshots.mjs" --server "$build/src/server/quarn-server" \
  --modules "$build/web/node_modules" --chromium "$(command -v chromium)" "$@"
