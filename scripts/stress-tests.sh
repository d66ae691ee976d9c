#!/usr/bin/env bash
# Runs the whole test suite N times (default 3) while stress-ng loads every CPU this script may use and
# the disk, and prints every failure with its run and test name. Extra arguments go to ctest.
# Usage: scripts/stress-tests.sh [N] [ctest arguments...]. Each run's output stays in
# $QUARN_BUILD_DIR/stress/run-<i>.log.
# QUARN_STRESS_CPUS=0-1 (run as root) confines the build, the load and the tests to those CPUs through a
# cpuset cgroup, as on a machine with only those cores. `taskset` does not: the GL driver moves its
# threads onto every CPU of the machine, where other work may starve them.
set -euo pipefail
confine_to_cpus() {
  local cpus=$1 group
  if [ -d /sys/fs/cgroup/cpuset ] && [ -f /sys/fs/cgroup/cpuset/cgroup.procs ]; then
    group=/sys/fs/cgroup/cpuset/quarn-stress-$$
    mkdir "$group"
    cat /sys/fs/cgroup/cpuset/cpuset.mems >"$group/cpuset.mems"
  elif [ -f /sys/fs/cgroup/cgroup.subtree_control ]; then
    echo +cpuset >/sys/fs/cgroup/cgroup.subtree_control
    group=/sys/fs/cgroup/quarn-stress-$$
    mkdir "$group"
  else
    echo "no cpuset cgroup here to confine the run to CPUs $cpus" >&2
    exit 1
  fi
  echo "$cpus" >"$group/cpuset.cpus"
  echo $$ >"$group/cgroup.procs"
  confined=$group
}
confined=""
[ -z "${QUARN_STRESS_CPUS:-}" ] || confine_to_cpus "$QUARN_STRESS_CPUS"

source "$(dirname "$0")/common.sh"
runs=${1:-3}
shift || true

configure -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"

logs=$build/stress
mkdir -p "$logs"
# The build leaves gigabytes of freshly linked programs to write back: written now, not under the
# first tests, where stress-ng's syncs would make every file they create wait for them.
sync
stress-ng --cpu "$(nproc)" --io 2 --timeout 0 --quiet &
load=$!
release() {
  kill "$load" 2>/dev/null
  wait "$load" 2>/dev/null
  if [ -n "$confined" ]; then
    echo $$ >"$(dirname "$confined")/cgroup.procs"
    rmdir "$confined"
  fi
}
trap release EXIT
sleep 2
kill -0 "$load" || { echo "stress-ng did not start" >&2; exit 1; }

cd "$build"
fixed_test_locale
failures=()
for i in $(seq 1 "$runs"); do
  started=$(date +%s)
  status=ok
  ctest --output-on-failure --no-tests=error -j "$jobs" "$@" >"$logs/run-$i.log" 2>&1 || status=failed
  seconds=$(($(date +%s) - started))
  summary=$(grep -E '^[0-9]+% tests passed' "$logs/run-$i.log" || echo "no summary")
  echo "run $i: $summary (${seconds}s, load $(cut -d' ' -f1-3 /proc/loadavg))"
  if [ "$status" = failed ]; then
    # ctest's closing list: "  <number> - <name> (<Failed|Timeout|...>)".
    listed=$(sed -n '/The following tests FAILED:/,$p' "$logs/run-$i.log" | sed -nE 's/^\s+[0-9]+ - //p')
    [ -n "$listed" ] || listed="(ctest failed before any test ran; see the log)"
    while read -r name; do
      failures+=("run $i: $name")
    done <<<"$listed"
  fi
done

if [ ${#failures[@]} -eq 0 ]; then
  echo "no failures in $runs runs"
  exit 0
fi
echo "failures:"
printf '  %s\n' "${failures[@]}"
echo "outputs in $logs"
exit 1
