#!/bin/sh
# The machine's CPU recorder as the diagnostics bundle drives it, placed at
# the recorder's path of the sandbox (C:\Windows\System32\wpr.exe). It keeps
# one recording for the machine, made by Linux perf (`perf record -a -g`):
#   -start CPU.Verbose [-filemode]   starts it (exit 1 when perf cannot record)
#   -stop "<file>" [-skipPdbGen]     ends it and writes the profile to <file>
#   -cancel                          ends a recording without keeping it
# Its state (the recorder's pid and the data) lies beside this file, so
# every sandbox has a recorder of its own.
set -u
here=$(cd "$(dirname "$0")" && pwd)
pid_file="$here/.recording.pid"
data="$here/.recording.data"
log="$here/.recording.log"
# The recorder stands at C:\Windows\System32 of the sandbox: C: is two
# levels up, Z: is the host's root.
root=$(cd "$here/../.." && pwd)

# A Windows path of the sandbox as a Linux path.
to_linux() {
  case "$1" in
    [Cc]:*) rest=${1#??}; printf '%s%s\n' "$root" "$(printf '%s' "$rest" | tr '\\' '/')" ;;
    [Zz]:*) rest=${1#??}; printf '%s\n' "$(printf '%s' "$rest" | tr '\\' '/')" ;;
    *) printf '%s\n' "$1" | tr '\\' '/' ;;
  esac
}

# A recording ends by itself after TK_CPU_RECORDER_MAX_SECONDS (default
# 900) or at 512 MiB of data, so that one nobody stops (a bundle that
# failed half-way) cannot fill the disk.
max_seconds=${TK_CPU_RECORDER_MAX_SECONDS:-900}

# Whether process $1 runs: a zombie (an exited child nobody has reaped yet)
# does not.
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends the running recording (SIGINT makes perf write its data) and waits
# for it to finish, at most about 30 seconds; a recorder that is still
# running then is killed, and the recording counts as failed.
end_recording() {
  [ -f "$pid_file" ] || return 1
  pid=$(cat "$pid_file")
  rm -f "$pid_file"
  [ -n "$pid" ] || return 1
  kill -INT "$pid" 2>/dev/null || return 1
  tries=0
  while alive "$pid" && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    return 1
  fi
  return 0
}

case "${1:-}" in
  -start)
    perf=$(command -v perf) || { echo "perf is not installed" >&2; exit 1; }
    end_recording >/dev/null 2>&1
    rm -f "$data" "$log"
    # perf writes its own pid before it starts: setsid forks when it is
    # started as a process group leader, so the pid of the background job
    # need not be perf's.
    rm -f "$pid_file.new"
    setsid sh -c 'echo $$ >"$1.new"; shift; exec "$@"' recorder "$pid_file" \
      "$perf" record -a -g -F 99 -q --max-size=512M -o "$data" -- sleep "$max_seconds" \
      >"$log" 2>&1 </dev/null &
    tries=0
    while [ ! -s "$pid_file.new" ] && [ $tries -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    pid=$(cat "$pid_file.new" 2>/dev/null)
    rm -f "$pid_file.new"
    # perf fails at once when the kernel refuses to record; give it a
    # moment to say so.
    tries=0
    while [ -n "$pid" ] && [ $tries -lt 10 ]; do
      sleep 0.1
      alive "$pid" || break
      tries=$((tries + 1))
    done
    if [ -z "$pid" ] || ! alive "$pid"; then
      echo "perf could not record" >&2
      cat "$log" >&2 2>/dev/null
      exit 1
    fi
    echo "$pid" >"$pid_file"
    echo "recording started"
    ;;
  -stop)
    [ -n "${2:-}" ] || { echo "no trace file named" >&2; exit 1; }
    target=$(to_linux "$2")
    end_recording || { echo "no recording runs" >&2; exit 1; }
    [ -s "$data" ] || { echo "the recording left no data" >&2; cat "$log" >&2 2>/dev/null; exit 1; }
    mv "$data" "$target" || exit 1
    echo "recording written"
    ;;
  -cancel)
    end_recording >/dev/null 2>&1
    rm -f "$data"
    ;;
  *)
    echo "usage: -start CPU.Verbose | -stop <file> | -cancel" >&2
    exit 1
    ;;
esac
exit 0
