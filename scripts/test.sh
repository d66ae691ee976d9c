#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
source "$(dirname "$0")/common.sh"
configure -DQUARN_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
