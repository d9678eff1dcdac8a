#!/bin/bash
# Starts the run's stand-in of the credential store's process: a copy of a
# waiting program as the sandbox's C:\Windows\System32\lsass.exe, started by
# another copy running as C:\Windows\System32\wininit.exe, and publishes its
# pid as "LsaPid" before the service starts. Prints the stand-in parent's
# pid (killing it and its child ends both).
#   scripts/lsa_stand_in.sh SANDBOX BUILD
set -euo pipefail
# What the caller opened stays the caller's: the stand-ins outlive this
# script (shellcheck source=scripts/run_descriptors.sh).
. "$(dirname "$0")/run_descriptors.sh"
close_inherited_descriptors
sandbox=$1
build=$2
system="$sandbox/Windows/System32"
mkdir -p "$system"
cp -f "$(command -v sleep)" "$system/lsass.exe"
cp -f "$(command -v sleep)" "$system/wininit.exe"
pidfile=$(mktemp "$sandbox/lsass-pid.XXXXXX")
# The shell starts lsass.exe as its child, then becomes wininit.exe.
setsid sh -c '"$1/lsass.exe" infinity & echo $! > "$2"; exec "$1/wininit.exe" infinity' \
  stand-in "$system" "$pidfile" </dev/null >/dev/null 2>&1 &
parent=$!
for _ in $(seq 100); do [ -s "$pidfile" ] && break; sleep 0.05; done
lsass=$(cat "$pidfile")
rm -f "$pidfile"
TARNVIK_SANDBOX_ROOT="$sandbox" "$build/winemu/tarnvik-reg" set \
  'HKLM\SYSTEM\CurrentControlSet\Control\Lsa' LsaPid REG_DWORD "$lsass" >/dev/null
echo "$parent $lsass"
