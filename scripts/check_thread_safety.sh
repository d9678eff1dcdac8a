#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the sources of every library that
# uses the lock annotations (core/sync/thread_annotations.h) and fails on any
# finding (or on a source clang does not compile). This is the part of
# scripts/check_clang.sh that covers those folders, which the whole check
# (CI and `make check` run it) includes:
#
#   bash scripts/check_thread_safety.sh <build-dir>
#
# The build directory must have been configured (CMAKE_EXPORT_COMPILE_COMMANDS
# is on in the top CMakeLists.txt). CLANGXX overrides the compiler, JOBS the
# number of files checked at once.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
# The annotation macros, and the top-level folders whose sources name one
# (the same rule check_clang.sh applies).
macros="$(grep -oE '^#define TK_[A-Z_]+' "$root/core/sync/thread_annotations.h" |
  sed 's/#define //' | grep -v '^TK_THREAD_ANNOTATION$' | paste -sd'|')"
mapfile -t folders < <(cd "$root" && git grep -lE "\\b($macros)\\b" -- '*.cc' '*.h' |
  cut -d/ -f1 | sort -u | grep -vxE 'bench|fuzz|testing|build.*' | sed 's|$|/|')
exec bash "$(dirname "$0")/check_clang.sh" "$1" "${folders[@]}"
