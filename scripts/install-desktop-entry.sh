#!/usr/bin/env bash
# Installs the desktop entry for the current user: "Open with Quarn" for folders in the file manager
# and the launcher's "New Window" action, both running this checkout's build/bin/quarn.
#   scripts/install-desktop-entry.sh [path/to/quarn]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
program=$(realpath "${1:-$root/build/bin/quarn}")
if [ ! -x "$program" ]; then
  echo "No program at $program: build first (see the README)." >&2
  exit 1
fi
# Exec values are quoted; these characters would need escapes there.
case "$program" in
  *[\"\`\$\\]*) echo "The program's path may not contain \", \`, \$ or \\: $program" >&2; exit 1 ;;
esac
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed -e "s|^Exec=quarn|Exec=\"$program\"|" "$root/share/applications/quarn.desktop" > "$apps/quarn.desktop.tmp"
mv "$apps/quarn.desktop.tmp" "$apps/quarn.desktop"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$apps" || true; fi
echo "Installed $apps/quarn.desktop (Exec $program)"
