#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the core and comms library sources
# and fails on any finding. The lock annotations are those of
# core/sync/thread_annotations.h; the analysis needs clang, while the tree builds
# with gcc, so this reads the compile commands of a build directory and runs
# each one again as `clang++ -fsyntax-only -Wthread-safety`, gcc-only flags
# left out, several at a time.
#
#   bash scripts/check_thread_safety.sh <build-dir>
#
# The build directory must have been configured (CMAKE_EXPORT_COMPILE_COMMANDS
# is on in the top CMakeLists.txt). CLANGXX overrides the compiler, JOBS the
# number of files checked at once (default 3).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
commands="$build/compile_commands.json"
if [[ ! -f "$commands" ]]; then
  echo "$0: $commands not found; configure the build first" >&2
  exit 2
fi
clangxx="${CLANGXX:-clang++}"
if ! command -v "$clangxx" >/dev/null; then
  echo "$0: $clangxx not found" >&2
  exit 2
fi
jobs="${JOBS:-3}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One NUL-separated record per file: the directory, then the clang command
# (shell-quoted) that checks it.
python3 - "$commands" "$root" "$clangxx" >"$work/jobs" <<'EOF'
import json
import shlex
import sys

commands_path, root, clangxx = sys.argv[1:4]
folders = ("core/", "comms/")
# Flags of gcc that clang rejects or that mean nothing for a syntax check.
gcc_only_prefixes = ("-fno-semantic-interposition", "-fconcepts-diagnostics-depth",
                     "-fno-gnu-unique", "-Wno-maybe-uninitialized",
                     "-Wmaybe-uninitialized", "-Wno-stringop", "-Wstringop",
                     "-Wno-class-memaccess", "-Wclass-memaccess", "-Wlogical-op",
                     "-Wno-psabi", "-fstack-clash-protection")
output_flags = {"-o", "-MF", "-MT", "-MQ"}
seen = set()
out = sys.stdout
for entry in json.load(open(commands_path)):
    source = entry["file"]
    relative = source[len(root) + 1:] if source.startswith(root + "/") else None
    # The libraries' own sources; the tests drive the locks in ways the
    # analysis is not meant to follow (unbalanced and foreign releases).
    if relative is None or not relative.startswith(folders) or not relative.endswith(".cc"):
        continue
    if relative.endswith("_test.cc"):
        continue
    if source in seen:
        continue
    seen.add(source)
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # Drop a compiler launcher (ccache), then the compiler itself.
    while args and args[0].rsplit("/", 1)[-1] in ("ccache", "sccache"):
        args = args[1:]
    args = args[1:]
    kept = [clangxx]
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in output_flags:
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        if arg.startswith(gcc_only_prefixes) or arg.startswith("-fsanitize"):
            continue
        kept.append(arg)
    kept += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety",
             "-Werror=thread-safety"]
    out.write(entry["directory"] + "\0" + shlex.join(kept) + "\0")
EOF

files=$(tr -cd '\0' <"$work/jobs" | wc -c)
files=$((files / 2))
if [[ $files -eq 0 ]]; then
  echo "$0: no core or comms sources in $commands" >&2
  exit 2
fi

# Each check writes its findings to a file of its own; an empty file is a
# clean source.
export work
xargs -0 -n 2 -P "$jobs" bash -c '
  dir="$1"; cmd="$2"
  log="$(mktemp "$work/out.XXXXXX")"
  if ! (cd "$dir" && eval "$cmd") >"$log" 2>&1; then
    echo "failed" >>"$log"
  fi
' _ <"$work/jobs"

findings=0
for log in "$work"/out.*; do
  [[ -s "$log" ]] || continue
  findings=$((findings + 1))
  cat "$log"
done
if [[ $findings -ne 0 ]]; then
  echo "thread-safety: $findings of $files sources have findings" >&2
  exit 1
fi
echo "thread-safety: $files core and comms sources clean"
