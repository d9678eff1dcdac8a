#!/bin/bash
# The life of `make run` after the build: compiles the person's own rules
# and reads their settings (`tarnvik-agent-peer --check`); refuses at once
# when an agent already runs, or another local run is starting one, on
# SANDBOX (before anything of the first run is touched); starts the
# credential store's stand-in, the shellcode-thread report, the isolation
# namespaces, the local management agent and the agent; and, however the
# agent ends (Ctrl+C, SIGINT, SIGTERM, SIGHUP or SIGQUIT to this script or
# its process group, `tarnvik-endpoint stop`, a failed start), stops everything
# it started and removes the namespaces. A step that fails ends the run
# before the agent starts. A signal is handed on to the agent, whose stop
# (and its stop line) then ends the run. Exits with the agent's status.
#   SANDBOX=dir [RULES=path] [RULES_ONLY=1] [CONFIG=file] scripts/local_run.sh BUILD
# The settings come through the environment, so that a path with spaces
# stays one path; a relative one is taken from the current directory.
set -eu
build=$1
sandbox=${SANDBOX:?SANDBOX names the sandbox of the run}
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/run_descriptors.sh
. "$scripts/run_descriptors.sh"
close_inherited_descriptors

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
peer_args=()
[ -z "${RULES:-}" ] || peer_args+=(--rules "$(absolute "$RULES")")
[ -z "${RULES_ONLY:-}" ] || peer_args+=(--rules-only)
[ -z "${CONFIG:-}" ] || peer_args+=(--config "$(absolute "$CONFIG")")
"$build/testing/tarnvik-agent-peer" --check "${peer_args[@]}"

# The run's single-instance check, made here first: the agent's own refusal
# comes only after the stand-in would have replaced the running agent's
# "LsaPid". The lock of the sandbox's local run is held from this check
# until the agent holds its own claim (its pid in endpoint.pid), so that of
# two runs started at once the second is refused here too. Descriptor 9 is
# the lock's: no program the run starts inherits it.
mkdir -p "$sandbox"
exec 9<>"$sandbox/local-run.lock"
if ! flock -n 9; then
  starting=$(tr -dc 0-9 <"$sandbox/local-run.lock")
  echo "Error: Tarnvik Kovagard is already running: another local run (pid ${starting:-unknown})" \
    "is starting it on $sandbox; stop it first (tarnvik-endpoint stop)" >&2
  exit 1
fi
echo $$ >"$sandbox/local-run.lock"
state="$sandbox/Program Files/Tarnvik/Vodazere/state"
running=$(cat "$state/endpoint.pid" 2>/dev/null || true)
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
  if [ -n "$endpoint" ]; then kill -s "$1" "$endpoint" 2>/dev/null || true; fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM HUP QUIT

finish() {
  trap '' INT TERM HUP QUIT
  # shellcheck disable=SC2086  # the stand-in is two pids
  kill $peer $stand_in $shellcode_demo 2>/dev/null || true
  if [ -n "$peer" ]; then wait "$peer" 2>/dev/null || true; fi
  bash "$scripts/isolation_netns.sh" down "$netns" 9>&- || true
}
trap finish EXIT

stand_in=$(bash "$scripts/lsa_stand_in.sh" "$sandbox" "$build")
[ -z "$stopping" ] || exit 130
shellcode_demo=$(bash "$scripts/shellcode_thread_demo.sh" "$sandbox" "$build")
[ -z "$stopping" ] || exit 130
netns=$(bash "$scripts/isolation_netns.sh" up 9>&-)
[ -z "$stopping" ] || exit 130
# The digest of the peer's test credential, with which the run's policy
# points the staged rollout at the cloud peer; without it the run does not
# start.
qa_digest=$(TARNVIK_SANDBOX_ROOT=$sandbox "$build/testing/tarnvik-agent-peer" qa-digest 9>&-)
# The peer and the agent run in sessions of their own: a signal to the
# run's process group reaches this script, which hands it on to the agent
# as the stop it is (SIGHUP and SIGQUIT as SIGTERM), so that the agent
# stops whole and says so, and the peer outlives the agent's last report.
# A shell started with a signal ignored (a background job of a shell
# without job control ignores SIGINT) cannot trap it: the two then stay in
# the group and take the signals themselves.
own_session=setsid
for signal in INT TERM HUP; do
  case "$(trap -p "$signal")" in *on_signal*) ;; *) own_session= ;; esac
done
TARNVIK_SANDBOX_ROOT=$sandbox $own_session "$build/testing/tarnvik-agent-peer" "${peer_args[@]}" 9>&- &
peer=$!
# Started in the background so that a signal reaches the trap at once.
TARNVIK_SANDBOX_ROOT=$sandbox TARNVIK_PROCESS_PROTECTION=31 \
  TARNVIK_ISOLATION_NETNS=${netns:+/run/netns/$netns} TARNVIK_QA_CREDENTIAL_DIGEST=$qa_digest \
  $own_session "$build/service/tarnvik-endpoint" run 9>&- &
endpoint=$!
[ -z "$stopping" ] || kill -INT "$endpoint" 2>/dev/null || true
# The sandbox's lock is let go once the agent holds its own claim, or has
# ended without it.
while kill -0 "$endpoint" 2>/dev/null &&
  [ "$(cat "$state/endpoint.pid" 2>/dev/null || true)" != "$endpoint" ]; do
  sleep 0.05
done
exec 9>&-
# `wait` returns early when a trapped signal comes; it is called again
# until the agent is gone (127: not this shell's child, its pid reused).
# The shell keeps the agent's status for the last `wait`.
while kill -0 "$endpoint" 2>/dev/null; do
  status=0
  wait "$endpoint" || status=$?
  [ "$status" = 127 ] && break
done
status=0
wait "$endpoint" || status=$?
exit "$status"
