#!/usr/bin/env bash
# The events queue thread's instructions per event under a flood, counted
# by callgrind (repeatable on a busy host, where the wall and CPU times of
# event_queue_bench wander): one run of a case of event_queue_bench (by
# default the driver messages through the service's own enrichment steps
# into the file output; under callgrind one iteration of 9,996 messages),
# counting only inside the queue thread's routine, with the thread's
# allocations (calls of operator new) beside.
#   bench/events/queue_thread_instructions.sh [build dir] [benchmark filter]
set -euo pipefail
build=${1:-build}
filter=${2:-'^BM_DriverMessagesToFileOutput/'}
out=$(mktemp -d /tmp/tk-queue-instructions-XXXXXX)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --toggle-collect='QueueThread::Run(*' \
  --callgrind-out-file="$out/callgrind.out" "$build/bench/event_queue_bench" \
  --benchmark_filter="$filter" --benchmark_counters_tabular=false >"$out/bench.txt" 2>"$out/valgrind.txt"
events=$(grep -o ' events=[0-9.k]*' "$out/bench.txt" | head -1 | cut -d= -f2)
case $events in *k) events=$(awk -v e="${events%k}" 'BEGIN { printf "%d", e * 1000 }') ;; esac
instructions=$(grep -o 'Collected : [0-9]*' "$out/valgrind.txt" | awk '{ print $3 }')
allocations=$(callgrind_annotate --threshold=100 --inclusive=yes --tree=calling "$out/callgrind.out" 2>/dev/null |
  grep -E '^ .*> +\?\?\?:operator new\(unsigned long\) \(' |
  sed -E 's/.*\(([0-9,]+)x\).*/\1/' | tr -d , | awk '{ s += $1 } END { print s + 0 }')
if [ -z "$events" ] || [ "$events" = 0 ]; then
  echo "no events counted; the benchmark said:" >&2
  cat "$out/bench.txt" >&2
  exit 1
fi
awk -v i="$instructions" -v e="$events" -v a="$allocations" 'BEGIN {
  printf "queue thread: %d instructions for %d events: %.1f k per event; %.1f allocations per event\n",
    i, e, i / e / 1000, a / e }'
