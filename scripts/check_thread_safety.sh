#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the core and comms library sources
# and fails on any finding (or on a source clang does not compile). The lock
# annotations are those of core/sync/thread_annotations.h. This is the part
# of scripts/check_clang.sh that covers those two folders, which the whole
# check (CI and `make check` run it) includes:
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
exec bash "$(dirname "$0")/check_clang.sh" "$1" core/ comms/
