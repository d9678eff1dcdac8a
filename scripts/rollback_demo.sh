#!/usr/bin/env bash
# Rollback in `make run` (as root), seen from the outside.
#
#   scripts/rollback_demo.sh prepare [SANDBOX]         before `make run`: 30 documents
#   scripts/rollback_demo.sh attack  [SANDBOX] [BUILD] once the agent is ready
#
# The attack runs as an unprivileged user (ROLLBACK_DEMO_USER, "nobody" by
# default): process rollback never ends the system's own (SYSTEM) processes,
# which root's are here. prepare writes 30 documents under the sandbox's
# "Users\Public\Documents", gives that folder and its documents to the user,
# remembers their SHA-256 beside the sandbox and copies the shell to
# "Users\Public\rollback-demo-shell" (the only program the run's process
# rollback may end). Nothing else changes hands: the registry's database is
# the system's, readable and writable by its owner only, so HKLM is not the
# user's to write, as on Windows; the attack's values are written by the
# administrator's tarnvik-reg in the same window (registry rollback reverts
# every change of its window, whoever made it).
# attack waits for the agent's first snapshot record, then for the
# change-journal window (300 s) to lie wholly after it, writes values with
# tarnvik-reg under HKLM\SOFTWARE\Vendor, starts as the user one helper
# shell that only waits, then one shell that overwrites the 30 documents and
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
user=${ROLLBACK_DEMO_USER:-nobody}
export TARNVIK_SANDBOX_ROOT="$sandbox"

case "$mode" in
  prepare)
    mkdir -p "$docs"
    for i in $(seq -w 1 30); do
      head -c 16384 /dev/urandom >"$docs/report-$i.docx"
    done
    rm -f "$docs/rollback-demo.done"
    group=$(id -gn "$user")
    chown -R "$user:$group" "$docs"
    cp "$(command -v bash)" "$sandbox/Users/Public/rollback-demo-shell"
    (cd "$docs" && sha256sum report-*.docx) >"$sums"
    echo "30 documents in $docs; now start make run"
    ;;
  attack)
    [ -s "$sums" ] || { echo "run prepare before make run" >&2; exit 1; }
    key='HKLM\SYSTEM\CurrentControlSet\Services\TarnvikEndpoint\Rollback'
    uid=$(id -u "$user")
    gid=$(id -g "$user")
    as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
    echo "waiting for the first snapshot record under $key"
    record=
    for _ in $(seq 1 600); do
      for sub in $("$reg" list "$key" 2>/dev/null || true); do
        record=$("$reg" query "$key\\$sub" 2>/dev/null | grep '^Snapshot' | head -1 | cut -f1 || true)
        [ -n "$record" ] && break 2
      done
      sleep 1
    done
    if [ -z "$record" ]; then
      echo "FAILED: no snapshot record under $key; the key holds:" >&2
      for sub in $("$reg" list "$key" 2>&1); do echo "$sub:"; "$reg" query "$key\\$sub" 2>&1; done >&2
      exit 1
    fi
    # The window has to start after the newest snapshot: a rollback that
    # deleted one (an alert of the run's other demonstrations) has the
    # agent take another, and the wait goes on from that one. A record's
    # last 8 bytes are the system time (FILETIME) after its snapshot.
    while :; do
      line=$("$reg" query "$key\\$sub" 2>/dev/null | grep '^Snapshot' | tail -1 || true)
      [ -n "$line" ] || { echo "FAILED: the snapshot records are gone" >&2; exit 1; }
      hex=$(printf '%s' "$line" | cut -f3)
      le=${hex:104:16} be=
      for i in 14 12 10 8 6 4 2 0; do be+=${le:$i:2}; done
      taken=$(( 16#$be / 10000000 - 11644473600 ))
      left=$(( taken + 310 - $(date +%s) ))
      [ "$left" -gt 0 ] || break
      echo "snapshot record $key\\$sub\\$(printf '%s' "$line" | cut -f1) of $(date -u -d "@$taken" +%T);" \
        "waiting $left s until the rollback window starts after it"
      sleep "$left"
    done
    shell="$sandbox/Users/Public/rollback-demo-shell"
    # The administrator's part: values below HKLM\SOFTWARE\Vendor.
    "$reg" add 'HKLM\SOFTWARE\Vendor'
    "$reg" set 'HKLM\SOFTWARE\Vendor' Encrypted REG_SZ yes
    "$reg" set 'HKLM\SOFTWARE\Vendor' Ransom REG_SZ "pay 1 coin"
    echo "values written below HKLM\SOFTWARE\Vendor; attacking as $user (uid $uid)"
    # A helper of the same user, started within the window: process rollback ends it.
    "${as_user[@]}" "$shell" -c 'fifo=$(mktemp -u); mkfifo "$fifo"; exec 3<>"$fifo"; rm -f "$fifo"
                 read -r -t 120 -u 3 || true' &
    helper=$!
    # One shell does everything, so the rule's kill and rollback name it.
    "${as_user[@]}" "$shell" -c '
      docs=$1
      for f in "$docs"/report-*.docx; do printf "ENCRYPTED %s\n" "$f" >"$f"; done
      printf "done\n" >"$docs/rollback-demo.done"
      fifo=$(mktemp -u); mkfifo "$fifo"; exec 3<>"$fifo"; rm -f "$fifo"
      read -r -t 120 -u 3 || true
      echo "the attacking shell was not ended" >&2; exit 1
    ' attack "$docs" && { echo "FAILED: not ended"; exit 1; } || true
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
