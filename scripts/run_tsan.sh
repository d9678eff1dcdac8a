#!/usr/bin/env bash
# The threaded suites under ThreadSanitizer: each test program of the
# ThreadSanitizer build runs whole, and the races found in this tree's code
# are listed (scripts/tsan_product_races.py). Test failures that come only
# from running a whole program in one process (state one test leaves for the
# next) are not judged here; `make test` judges the tests.
#   scripts/run_tsan.sh BUILD_DIR
set -uo pipefail
build=${1:-build-tsan}
logs=$(mktemp -d /tmp/tk-tsan-XXXXXX)
export TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0"
# The Kafka client's tests run librdkafka's own threads, which the
# sanitizer cannot follow; they are left out.
declare -A filters=([comms/comms_test]='-Kafka*')
for program in core/core_test comms/comms_test driverlink/driverlink_test \
               protections/protections_test responseactions/responseactions_test \
               Kernel/DriverHost/driverhost_test; do
  filter=${filters[$program]:-*}
  timeout 1800 "$build/$program" --gtest_filter="$filter" > "$logs/$(basename "$program").log" 2>&1 &
done
wait
echo "== ThreadSanitizer logs in $logs"
python3 "$(dirname "$0")/tsan_product_races.py" "$logs"/*.log
