#!/usr/bin/env bash
# Carries the English template po/app/quarn.pot into every catalogue of po/app: a new key arrives with an
# empty translation, a changed English text marks its translation fuzzy (the build leaves fuzzy entries
# out and the catalogue check fails until a translator reviews them), a removed key becomes obsolete.
set -euo pipefail
po_dir="$(cd "$(dirname "$0")/../po/app" && pwd)"
for catalogue in "$po_dir"/*.po; do
  msgmerge --quiet --update --backup=none "$catalogue" "$po_dir/quarn.pot"
done
