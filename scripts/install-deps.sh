#!/usr/bin/env bash
# Installs every Debian package the build and tests need, and fetches the QuickJS source.
# Idempotent: packages already present are skipped; uses sudo when not root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm: Debian's nodejs lacks it, other Node.js builds bring their own.
if ! command -v npm >/dev/null 2>&1; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

# QuickJS: the release from Debian's source package (suite trixie), built by cmake/quickjs.cmake.
qjs_dir="$root/third_party/quickjs"
if [ ! -f "$qjs_dir/quickjs.h" ]; then
  src_list=/etc/apt/sources.list.d/quarn-trixie-src.sources
  if [ ! -f "$src_list" ]; then
    as_root tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root apt-get update -qq
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source --download-only quickjs=2025.04.26-1 >/dev/null 2>&1 \
     || apt-get source --download-only quickjs >/dev/null)
  mkdir -p "$qjs_dir"
  tar -xf "$tmp"/quickjs_*.orig.tar.* -C "$qjs_dir" --strip-components=1
  rm -rf "$tmp"
fi

# tree-sitter's runtime and the grammar sources (npm, no install scripts run).
"$here/install-grammars.sh"
