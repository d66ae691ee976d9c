# Shared by the README's commands: install, then configure and build into $QUARN_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
jobs=${QUARN_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"

# ccache hits survive a clone in another folder (CI) and stay within a sensible size.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
ccache --max-size=20G >/dev/null 2>&1 || true

# QUARN_CMAKE_ARGS adds options to every configure, e.g. "-DQUARN_PCH=OFF" for the build without
# precompiled headers that shows a file missing an include of its own.
configure() {
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${QUARN_CMAKE_ARGS:-} "$@" >/dev/null
}

# The tests compare English texts, click where English labels put buttons and type UTF-8 through
# xdotool and shells: they run in C.UTF-8 (always present), whatever language the desktop uses. Tests of
# the language choice set their own.
fixed_test_locale() {
  unset LC_ALL LANGUAGE LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME \
    LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION
  export LANG=C.UTF-8
}
