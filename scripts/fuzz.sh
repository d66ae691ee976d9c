#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs each for the given
# number of seconds (default 60), then reports per target. Usage: scripts/fuzz.sh [seconds] [target...]
# Each target's growing corpus stays in build-fuzz/corpus/<target>; inputs that fail land in
# build-fuzz/findings/<target>/: copy them into the target's regressions/ folder once fixed.
export QUARN_BUILD_DIR=${QUARN_FUZZ_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build-fuzz}
source "$(dirname "$0")/common.sh"
seconds=${1:-60}
shift || true

# Debian's default clang (14) lacks std::source_location, and 16 cannot compile libstdc++ 12's
# std::expected (it reports concepts older than the header asks for); 19 builds every target.
cc=clang-19 cxx=clang++-19
if ! command -v "$cxx" >/dev/null; then
  echo "clang++-19 is missing: scripts/install-deps.sh installs it (scripts/packages.txt)" >&2
  exit 1
fi
CC=$cc CXX=$cxx configure -DQUARN_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
declare -A program seeds regressions dict
names=()
for list in "$build"/fuzz-targets/*.txt; do
  IFS=$'\t' read -r name prog seed reg dic <"$list"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  names+=("$name")
  program[$name]=$prog seeds[$name]=$seed regressions[$name]=$reg dict[$name]=$dic
done
if [ ${#names[@]} -eq 0 ]; then
  echo "No fuzz target matches: $*" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
summary=()
failed=0
for name in "${names[@]}"; do
  corpus=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -n "${dict[$name]}" ] && args+=(-dict="${dict[$name]}")
  dirs=("$corpus" "${seeds[$name]}")
  [ -d "${regressions[$name]}" ] && dirs+=("${regressions[$name]}")
  echo "== $name: ${seconds}s"
  status=ok
  "${program[$name]}" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || status=FAILED
  # The last status line carries coverage, corpus size and speed.
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)\s+\S+\s+/runs: \1 /')
  found=$(find "$findings" -type f | wc -l)
  [ "$found" -gt 0 ] && status=FAILED
  [ "$status" = ok ] || failed=1
  summary+=("$name: $status, findings: $found; $stats")
done
echo
printf '%s\n' "${summary[@]}"
[ $failed -eq 0 ] || echo "Logs in $build/logs, failing inputs in $build/findings."
exit $failed
