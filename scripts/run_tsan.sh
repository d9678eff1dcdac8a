#!/usr/bin/env bash
# The threaded suites under ThreadSanitizer: each test program of the
# ThreadSanitizer build runs whole, and the races found in this tree's code
# are listed (scripts/tsan_product_races.py). The gate fails when
#   - its canary (testing/tsan_canary: one race between two std::threads)
#     is missing or its race is not reported: a filter that cannot see the
#     tree's races would pass everything;
#   - a test program is missing, ends by a signal, or has a test that did
#     not pass (a test that cannot run under the sanitizer skips itself and
#     says why);
#   - a race is left in the tree's code.
# The sanitizer's own exit code is turned off (exitcode=0), so a program's
# status is its tests' outcome alone.
#   scripts/run_tsan.sh BUILD_DIR
set -uo pipefail
build=${1:-build-tsan}
here=$(dirname "$0")
logs=$(mktemp -d /tmp/tk-tsan-XXXXXX)
export TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 exitcode=0"
failed=0

canary="$build/testing/tsan_canary/tsan_canary"
if [ ! -x "$canary" ]; then
  echo "== ThreadSanitizer gate: the canary $canary was not built"
  exit 1
fi
"$canary" > "$logs/canary.log" 2>&1
# The filter exits 1 when it keeps a race, as it must here: its list is
# read whole first (pipefail would take that status for the pipeline's).
canary_races=$(python3 "$here/tsan_product_races.py" "$logs/canary.log")
if grep -q 'tsan_canary.cc' <<< "$canary_races"; then
  echo "== ThreadSanitizer gate: the canary's race is reported"
else
  echo "== ThreadSanitizer gate: the canary's race was not reported (log: $logs/canary.log)"
  exit 1
fi

# The Kafka client's tests run librdkafka's own threads, which the
# sanitizer cannot follow; they are left out.
declare -A filters=([comms/comms_test]='-Kafka*')
programs=(core/core_test comms/comms_test driverlink/driverlink_test
          protections/protections_test responseactions/responseactions_test
          Kernel/DriverHost/driverhost_test)
declare -A pids
for program in "${programs[@]}"; do
  if [ ! -x "$build/$program" ]; then
    echo "== ThreadSanitizer gate: $build/$program was not built"
    failed=1
    continue
  fi
  filter=${filters[$program]:-*}
  timeout 1800 "$build/$program" --gtest_filter="$filter" > "$logs/$(basename "$program").log" 2>&1 &
  pids[$program]=$!
done
for program in "${!pids[@]}"; do
  wait "${pids[$program]}"
  status=$?
  log="$logs/$(basename "$program").log"
  if [ "$status" -ne 0 ]; then
    echo "== ThreadSanitizer gate: $program exited $status; tests that did not pass:"
    grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "$log" | sort -u | sed 's/^/   /'
    failed=1
  elif ! grep -q '^\[  PASSED  \]' "$log"; then
    echo "== ThreadSanitizer gate: $program ran no test to its end (log: $log)"
    failed=1
  fi
done
echo "== ThreadSanitizer logs in $logs"
program_logs=()
for program in "${!pids[@]}"; do program_logs+=("$logs/$(basename "$program").log"); done
if [ ${#program_logs[@]} -gt 0 ]; then
  python3 "$here/tsan_product_races.py" "${program_logs[@]}" || failed=1
fi
exit "$failed"
