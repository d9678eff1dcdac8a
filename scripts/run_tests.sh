#!/usr/bin/env bash
# The test command of `make test`: the whole suite through CTest, with a
# console a person (or a CI log with a size limit) can read. Every line of
# CTest goes to <build>/Testing/ctest-console.log; the console shows the
# start, every hundredth passed test as progress, every test that did not
# pass with its output, and at the end CTest's summary and, when tests
# failed, their names once more and the last lines of each one's output.
# Usage: scripts/run_tests.sh BUILD-DIR JOBS
set -uo pipefail
build="${1:?build directory}"
jobs="${2:-$(nproc)}"
cd "$build" || exit 2
mkdir -p Testing
log="Testing/ctest-console.log"
ctest -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee "$log" | awk '
  / Passed +[0-9.]+ sec$/ { passed++; if (passed % 100 == 0) print "  ... " passed " passed"; fflush(); next }
  /^ +Start +[0-9]+: / { next }
  { print; fflush() }'
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ]; then
  echo "== ctest exited $rc; the full log is $build/$log"
  failed="Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    echo "== tests that did not pass, each with the end of its output:"
    while IFS=: read -r _ name; do
      echo "---- $name"
      # CTest prints a failed test's output right after its status line.
      awk -v n="$name" '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { if (on) exit; on = index($0, ": " n " ") > 0; next }
        on && !/^ +Start +[0-9]+: / { buf[lines++ % 40] = $0 }
        END { for (i = (lines > 40 ? lines - 40 : 0); i < lines; i++) print buf[i % 40] }' "$log"
    done < "$failed"
  fi
fi
exit "$rc"
