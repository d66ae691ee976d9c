#!/usr/bin/env bash
# tree-sitter's runtime and grammar sources: the pinned npm packages of cmake/grammars, installed into
# third_party/grammars without running any of their scripts (nothing prebuilt is used; cmake compiles
# the C sources). Does nothing when the installed lock equals the committed one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/cmake/grammars"
dest="$root/third_party/grammars"
if cmp -s "$src/package-lock.json" "$dest/package-lock.json" && [ -d "$dest/node_modules" ]; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund >/dev/null
