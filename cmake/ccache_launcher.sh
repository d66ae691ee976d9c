#!/bin/sh
# The compiler launcher: ccache, after removing the old file of a precompiled header that is about to
# be rebuilt. ccache hashes a .gch found beside an included header as an input, so an old one would
# make the new header's cache key depend on its predecessor: a fresh clone (CI's) would never find the
# header the session stored, and every file built on it would miss too.
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case $arg in *.gch) rm -f "$arg" ;; esac
  fi
  prev=$arg
done
exec "$@"
