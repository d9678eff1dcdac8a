#!/usr/bin/env bash
# Runs the whole suite RUNS times in a row (default 20) with BUSY CPUs
# (default 4) kept busy by `yes`, the way flaky tests show themselves.
# Usage: scripts/suite_under_load.sh [build-dir]; each run's output is kept
# in <build-dir>/load-runs/run-N.log, and the script fails on the first run
# that does not pass.
set -uo pipefail
build="${1:-build}"
runs="${RUNS:-20}"
busy="${BUSY:-4}"
jobs="${JOBS:-$(nproc)}"
mkdir -p "$build/load-runs"
pids=()
for _ in $(seq 1 "$busy"); do yes > /dev/null & pids+=($!); done
trap 'kill "${pids[@]}" 2>/dev/null' EXIT
for run in $(seq 1 "$runs"); do
  log="$build/load-runs/run-$run.log"
  start=$(date +%s)
  (cd "$build" && ctest -j "$jobs" --timeout 300 --output-on-failure) > "$log" 2>&1
  rc=$?
  echo "run $run: exit $rc in $(( $(date +%s) - start )) s, load $(cut -d' ' -f1 /proc/loadavg): $(grep 'tests passed' "$log")"
  if [ "$rc" -ne 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$log"
    exit 1
  fi
done
echo "suite under load: $runs runs in a row passed with $busy busy CPUs"
