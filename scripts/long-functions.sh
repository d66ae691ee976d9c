#!/usr/bin/env bash
# Lists the C++ functions (lambdas included) longer than a limit, longest first, as
#   <lines>  <path>:<first>-<last>  <qualified name>
# Usage: scripts/long-functions.sh [--limit N] [path...]   (default: 200 lines, src/)
# A function's length runs from the line of its name to its closing brace, as universal-ctags sees
# them (Debian's universal-ctags; apt-get install universal-ctags).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
limit=200
if [[ ${1:-} == --limit ]]; then
  limit=$2
  shift 2
fi
(($# > 0)) || set -- "$root/src"
command -v ctags >/dev/null || { echo "long-functions: ctags is missing (apt-get install universal-ctags)" >&2; exit 1; }
ctags --version | grep -q 'Universal Ctags' ||
  { echo "long-functions: this ctags has no end lines; universal-ctags is needed" >&2; exit 1; }

ctags -R --languages=C++ --kinds-C++=f --fields=+neS --output-format=json -f - "$@" |
  python3 -c '
import json, os, sys
limit, root = int(sys.argv[1]), sys.argv[2]
rows = []
for line in sys.stdin:
    tag = json.loads(line)
    if tag.get("_type") != "tag" or "end" not in tag:
        continue
    length = tag["end"] - tag["line"] + 1
    if length <= limit:
        continue
    scope = tag.get("scope", "")
    name = tag["name"]
    if name.startswith("__anon"):
        name = "(lambda)"
    # Anonymous namespaces and lambdas get generated names; show them as such.
    scope = "::".join("(anonymous)" if part.startswith("__anon") else part for part in scope.split("::")) if scope else ""
    rows.append((length, os.path.relpath(tag["path"], root), tag["line"], tag["end"], f"{scope}::{name}" if scope else name))
rows.sort(key=lambda r: (-r[0], r[1], r[2]))
for length, path, first, last, name in rows:
    print(f"{length:5d}  {path}:{first}-{last}  {name}")
' "$limit" "$root"
