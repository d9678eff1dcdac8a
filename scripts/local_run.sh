#!/bin/bash
# The life of `make run` after the build: refuses at once when an agent
# already runs on SANDBOX (before anything of the first run is touched);
# starts the credential store's stand-in, the shellcode-thread report, the
# isolation namespaces, the local management agent (PEER ARGS) and the
# agent; and, however the agent ends (Ctrl+C, SIGINT, SIGTERM or SIGHUP to
# this script or its process group, `tarnvik-endpoint stop`, a failed
# start), stops everything it started and removes the namespaces. A signal
# is handed on to the agent, whose stop then ends the run. Exits with the
# agent's status.
#   scripts/local_run.sh SANDBOX BUILD [PEER ARGS...]
set -u
sandbox=$1
build=$2
shift 2
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/run_descriptors.sh
. "$scripts/run_descriptors.sh"
close_inherited_descriptors

# The run's single-instance check, made here first: the agent's own refusal
# comes only after the stand-in would have replaced the running agent's
# "LsaPid".
state="$sandbox/Program Files/Tarnvik/Vodazere/state"
running=$(cat "$state/endpoint.pid" 2>/dev/null)
case "$running" in
  '' | *[!0-9]*) ;;
  *)
    if [ "$(basename "$(readlink "/proc/$running/exe" 2>/dev/null)")" = tarnvik-endpoint ]; then
      echo "Error: Tarnvik Kovagard is already running (pid $running); stop it first" \
        "(tarnvik-endpoint stop)" >&2
      exit 1
    fi
    ;;
esac

mkdir -p "$sandbox/Windows/System32"
cp "$scripts/../install/diagnostics/recorder/cpu_recorder.sh" "$sandbox/Windows/System32/wpr.exe"

stand_in=""
shellcode_demo=""
netns=""
peer=""
endpoint=""
stopping=""
# A signal before the agent started ends the run before it starts; after,
# the agent is asked to stop (SIGINT and SIGTERM are its console's stop) and
# the run ends with it.
on_signal() {
  stopping=1
  [ -n "$endpoint" ] && kill -s "$1" "$endpoint" 2>/dev/null
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM HUP

finish() {
  trap '' INT TERM HUP
  # shellcheck disable=SC2086  # the stand-in is two pids
  kill $peer $stand_in $shellcode_demo 2>/dev/null
  [ -n "$peer" ] && wait "$peer" 2>/dev/null
  bash "$scripts/isolation_netns.sh" down "$netns"
}
trap finish EXIT

stand_in=$(bash "$scripts/lsa_stand_in.sh" "$sandbox" "$build")
[ -z "$stopping" ] || exit 130
shellcode_demo=$(bash "$scripts/shellcode_thread_demo.sh" "$sandbox" "$build")
[ -z "$stopping" ] || exit 130
netns=$(bash "$scripts/isolation_netns.sh" up)
[ -z "$stopping" ] || exit 130
# The digest of the peer's test credential, with which the run's policy
# points the staged rollout at the cloud peer.
qa_digest=$(TARNVIK_SANDBOX_ROOT=$sandbox "$build/testing/tarnvik-agent-peer" qa-digest)
TARNVIK_SANDBOX_ROOT=$sandbox "$build/testing/tarnvik-agent-peer" "$@" &
peer=$!
# Started in the background so that a signal reaches the trap at once;
# signals stay the agent's own (it reads them, blocked, from a descriptor).
TARNVIK_SANDBOX_ROOT=$sandbox TARNVIK_PROCESS_PROTECTION=31 \
  TARNVIK_ISOLATION_NETNS=${netns:+/run/netns/$netns} TARNVIK_QA_CREDENTIAL_DIGEST=$qa_digest \
  "$build/service/tarnvik-endpoint" run &
endpoint=$!
[ -z "$stopping" ] || kill -INT "$endpoint" 2>/dev/null
# `wait` returns early when a trapped signal comes; it is called again
# until the agent is gone (127: not this shell's child, its pid reused).
# The shell keeps the agent's status for the last `wait`.
while kill -0 "$endpoint" 2>/dev/null; do
  wait "$endpoint"
  [ $? = 127 ] && break
done
wait "$endpoint"
exit $?
