#!/usr/bin/env bash
# Rollback in `make run` (as root), seen from the outside.
#
#   scripts/rollback_demo.sh prepare [SANDBOX]         before `make run`: 30 documents
#   scripts/rollback_demo.sh attack  [SANDBOX] [BUILD] once the agent is ready
#
# prepare writes 30 documents under the sandbox's "Users\Public\Documents",
# remembers their SHA-256 beside the sandbox and copies the shell to
# "Users\Public\rollback-demo-shell" (the only program the run's process
# rollback may end). attack waits for the agent's first snapshot record,
# then for the change-journal window (300 s) to lie wholly after it, starts
# one helper shell that only waits, then one shell that writes values with
# tarnvik-reg under HKLM\SOFTWARE\Vendor, overwrites the 30 documents and
# creates "rollback-demo.done"; the run's rule "Rollback Demonstration Marker
# Created" ends that shell and rolls back (the helper, started just before
# by the same user, is ended by the process rollback). attack then checks
# that the documents are back byte for byte, that the values are gone and
# that the alert lists "file_rollback", "process_rollback" and
# "registry_rollback" under "Responses". Everything it touches lies inside
# the sandbox; the helper ends by itself after 120 s at the latest.
set -euo pipefail

mode=${1:?usage: rollback_demo.sh prepare|attack [SANDBOX] [BUILD]}
sandbox=${2:-$PWD/build/sandbox}
build=${3:-$PWD/build}
docs="$sandbox/Users/Public/Documents"
sums="$sandbox.rollback-demo.sha256"
reg="$build/winemu/tarnvik-reg"
output="$sandbox/Program Files/Tarnvik/Vodazere/state/local-output.ndjson"
export TARNVIK_SANDBOX_ROOT="$sandbox"

case "$mode" in
  prepare)
    mkdir -p "$docs"
    for i in $(seq -w 1 30); do
      head -c 16384 /dev/urandom >"$docs/report-$i.docx"
    done
    rm -f "$docs/rollback-demo.done"
    cp "$(command -v bash)" "$sandbox/Users/Public/rollback-demo-shell"
    (cd "$docs" && sha256sum report-*.docx) >"$sums"
    echo "30 documents in $docs; now start make run"
    ;;
  attack)
    [ -s "$sums" ] || { echo "run prepare before make run" >&2; exit 1; }
    key='HKLM\SYSTEM\CurrentControlSet\Services\TarnvikEndpoint\Rollback'
    echo "waiting for the first snapshot record under $key"
    for _ in $(seq 1 600); do
      sub=$("$reg" list "$key" 2>/dev/null | head -1 || true)
      if [ -n "$sub" ] && "$reg" query "$key\\$sub" 2>/dev/null | grep -q '^Snapshot'; then
        break
      fi
      sleep 1
    done
    echo "snapshot taken; waiting 310 s until the rollback window starts after it"
    sleep 310
    shell="$sandbox/Users/Public/rollback-demo-shell"
    # A helper of the same user, started within the window: process rollback ends it.
    "$shell" -c 'fifo=$(mktemp -u); mkfifo "$fifo"; exec 3<>"$fifo"; rm -f "$fifo"
                 read -r -t 120 -u 3 || true' &
    helper=$!
    # One shell does everything, so the rule's kill and rollback name it.
    "$shell" -c '
      reg=$1; docs=$2
      "$reg" add "HKLM\SOFTWARE\Vendor"
      "$reg" set "HKLM\SOFTWARE\Vendor" Encrypted REG_SZ yes
      "$reg" set "HKLM\SOFTWARE\Vendor" Ransom REG_SZ "pay 1 coin"
      for f in "$docs"/report-*.docx; do printf "ENCRYPTED %s\n" "$f" >"$f"; done
      printf "done\n" >"$docs/rollback-demo.done"
      fifo=$(mktemp -u); mkfifo "$fifo"; exec 3<>"$fifo"; rm -f "$fifo"
      read -r -t 120 -u 3 || true
      echo "the attacking shell was not ended" >&2; exit 1
    ' attack "$reg" "$docs" && { echo "FAILED: not ended"; exit 1; } || true
    for _ in $(seq 1 60); do
      if (cd "$docs" && sha256sum --quiet -c "$sums" >/dev/null 2>&1); then break; fi
      sleep 1
    done
    if wait "$helper"; then echo "FAILED: the helper shell was not ended"; else
      echo "OK: the helper shell was ended"; fi
    (cd "$docs" && sha256sum --quiet -c "$sums") && echo "OK: the 30 documents are back"
    if "$reg" query 'HKLM\SOFTWARE\Vendor' 2>/dev/null | grep -q Ransom; then
      echo "FAILED: the Vendor values are still there"
    else
      echo "OK: the Vendor values are gone"
    fi
    grep '"rollback-demo.done"' "$output" | grep -o '"action":"[a-z_]*_rollback"' | sort | uniq -c
    ;;
  *)
    echo "usage: rollback_demo.sh prepare|attack [SANDBOX] [BUILD]" >&2
    exit 2
    ;;
esac
