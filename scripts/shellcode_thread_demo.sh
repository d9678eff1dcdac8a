#!/bin/bash
# The run's shellcode-thread report (root only): once this run's driver
# listens for injections and the agent has answered its policy (memory
# threat protection configured), starts the helper (x64 code in
# read-write-execute memory and a second thread started there) and reports
# that thread with tarnvik-inject-thread, as the driver would report a new
# thread; the thread monitor's alert ("Memory_protection.feature":
# "shellcode_thread") then reaches local-output.ndjson. Prints the waiter's
# pid: killing it ends the waiter and the helper. As another user prints
# nothing and starts nothing.
#   scripts/shellcode_thread_demo.sh SANDBOX BUILD
set -euo pipefail
# What the caller opened stays the caller's: the waiter and the helper
# outlive this script (shellcheck source=scripts/run_descriptors.sh).
. "$(dirname "$0")/run_descriptors.sh"
close_inherited_descriptors
sandbox=$1
build=$2
[ "$(id -u)" = 0 ] || exit 0
helper="$build/protections/memory/shellcode_thread_helper"
inject="$build/Kernel/DriverHost/tarnvik-inject-thread"
[ -x "$helper" ] && [ -x "$inject" ] || exit 0
output="$sandbox/Program Files/Tarnvik/Vodazere/state/local-output.ndjson"
stamp=$(mktemp "$sandbox/shellcode-demo.XXXXXX")
# What the output held before this run: only later lines count.
seen=$(stat -c %s "$output" 2>/dev/null || echo 0)

waiter() {
  local helper_pid="" socket="" size pid tid start
  trap '[ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null; rm -f "$stamp"; exit 0' TERM INT
  # At most 10 minutes: this run's injection socket (newer than the stamp)
  # and the policy response that configured memory threat protection.
  for _ in $(seq 1200); do
    socket=$(find "$sandbox" -maxdepth 2 -path "$sandbox/driver-*/injection" -newer "$stamp" \
      -type s 2>/dev/null | head -1)
    if [ -n "$socket" ] && [ -f "$output" ]; then
      size=$(stat -c %s "$output" 2>/dev/null || echo 0)
      [ "$size" -ge "$seen" ] || seen=0  # a new file
      # grep's own status: under pipefail a grep -q that stops reading early
      # would fail the pipe through tail's broken pipe.
      if grep -q '"configure_memory_threat"' < <(tail -c +"$((seen + 1))" "$output"); then
        break
      fi
    fi
    socket=""
    sleep 0.5
  done
  rm -f "$stamp"
  [ -n "$socket" ] || exit 0
  exec 3< <(exec "$helper")
  read -r pid tid start <&3 || exit 0
  helper_pid=$pid
  "$inject" "$socket" "$pid" "$tid" "$start" >/dev/null 2>&1 || true
  # The helper stays until the run ends (its thread waits in pause(2)).
  while kill -0 "$helper_pid" 2>/dev/null; do sleep 1 & wait $!; done
}

waiter </dev/null >/dev/null 2>&1 &
echo $!
