#!/usr/bin/env bash
# The suite under ThreadSanitizer: every test program of the
# ThreadSanitizer build (the build lists them in test_programs.txt, with
# the filter of their host-wide tests) runs whole, and the races found in
# this tree's code are listed (scripts/tsan_product_races.py). The programs
# run JOBS at a time; the host-wide tests (an agent watching the whole
# host, which disturbs every other test's processes and files) run after
# them, one program at a time with nothing beside (those that run a whole
# agent are left out, see below). The gate fails when
#   - its canary (testing/tsan_canary: one race between two std::threads)
#     is missing or its race is not reported: a filter that cannot see the
#     tree's races would pass everything;
#   - a test program is missing, ends by a signal, or has a test that did
#     not pass (a test that cannot run under the sanitizer skips itself and
#     says why);
#   - a program did not run every test it lists for its filter, or lists
#     none: a program that runs nothing passes nothing;
#   - a race is left in the tree's code.
# The sanitizer's own exit code is turned off (exitcode=0), so a program's
# status is its tests' outcome alone.
#   scripts/run_tsan.sh BUILD_DIR [JOBS]
set -uo pipefail
build=${1:-build-tsan}
jobs=${2:-4}
here=$(dirname "$0")
logs=$(mktemp -d /tmp/tk-tsan-XXXXXX)
# A test's forked child may start threads (die_after_fork would end it).
export TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 exitcode=0 die_after_fork=0"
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

list="$build/test_programs.txt"
if [ ! -s "$list" ]; then
  echo "== ThreadSanitizer gate: $list names no test program"
  exit 1
fi

# Tests left out everywhere: the Kafka client's run librdkafka's own
# threads, which the sanitizer cannot follow.
declare -A excluded=([comms/comms_test]='Kafka*')
# The host-wide tests that run a whole agent on the host (the local runs of
# service_test and rulesengine_test) are left out too: under the sanitizer
# each takes one to several minutes, with nothing beside it, which together
# would take the run past CI's limit. The suite and the address sanitizer's
# run them; the programs' other tests run here.
declare -A whole_agent=([service/service_test]=1 [rules/engine/rulesengine_test]=1)

# One run: the tests the program lists for the filter, then the run itself,
# each in its own file beside the log (run in the background).
run() {
  local program=$1 filter=$2 log=$3
  "$build/$program" --gtest_list_tests --gtest_filter="$filter" 2> /dev/null |
    grep '^  [^ ]' | grep -vc '^  DISABLED_' > "$log.listed"
  # The sanitizer's reports go to files of their own, one per process (the
  # programs' children, a service among them, write to the same output).
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$log.tsan" \
    timeout 1800 "$build/$program" --gtest_filter="$filter" > "$log" 2>&1
  echo $? > "$log.status"
}

# Judges one finished run; 1 when it did not pass.
judge() {
  local program=$1 log=$2
  local status listed ran
  status=$(cat "$log.status")
  listed=$(cat "$log.listed")
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "== ThreadSanitizer gate: $program exited $status; tests that did not pass:"
    grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "$log" | sort -u | sed 's/^/   /'
    return 1
  fi
  if [ "$listed" -eq 0 ]; then
    echo "== ThreadSanitizer gate: $program lists no test to run (log: $log)"
    return 1
  fi
  if [ "$ran" != "$listed" ] || ! grep -q '^\[  PASSED  \]' "$log"; then
    echo "== ThreadSanitizer gate: $program ran ${ran:-none} of its $listed tests to their end" \
      "(log: $log)"
    return 1
  fi
  return 0
}

programs=()
declare -A host_wide
while IFS=$'\t' read -r program wide; do
  [ -n "$program" ] || continue
  if [ ! -x "$build/$program" ]; then
    echo "== ThreadSanitizer gate: $build/$program was not built"
    failed=1
    continue
  fi
  programs+=("$program")
  if [ -n "$wide" ] && [ -n "${whole_agent[$program]:-}" ]; then
    excluded[$program]=${excluded[$program]:+${excluded[$program]}:}$wide
  elif [ -n "$wide" ]; then
    host_wide[$program]=$wide
  fi
done < "$list"

log_of() { echo "$logs/$(basename "$1")${2:-}.log"; }
for program in "${programs[@]}"; do
  left_out=${host_wide[$program]:-}
  extra=${excluded[$program]:-}
  [ -z "$extra" ] || left_out=${left_out:+$left_out:}$extra
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "$program" "*${left_out:+-$left_out}" "$(log_of "$program")" &
done
wait
for program in "${programs[@]}"; do
  judge "$program" "$(log_of "$program")" || failed=1
done
for program in "${!host_wide[@]}"; do
  log=$(log_of "$program" .host-wide)
  run "$program" "${host_wide[$program]}" "$log"
  judge "$program (host-wide tests)" "$log" || failed=1
done
echo "== ThreadSanitizer logs in $logs"
shopt -s nullglob
reports=("$logs"/*.log.tsan.*)
if [ ${#reports[@]} -gt 0 ]; then
  python3 "$here/tsan_product_races.py" "${reports[@]}" || failed=1
fi
exit "$failed"
