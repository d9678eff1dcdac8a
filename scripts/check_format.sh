#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what the root .clang-format
# makes of it, naming the files. `scripts/check_format.sh --fix` rewrites
# them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=$(clang-format --dry-run "${files[@]}" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "format check: these files differ from .clang-format (run scripts/check_format.sh --fix):"
  echo "$bad"
  exit 1
fi
echo "format check: ${#files[@]} files follow .clang-format"
