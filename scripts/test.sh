#!/usr/bin/env bash
# Builds everything and runs the whole test suite. The benchmarks are built too (not run), and the fuzz
# targets' replay programs run as tests, so that neither breaks unnoticed.
source "$(dirname "$0")/common.sh"
configure -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
cd "$build"
fixed_test_locale
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
