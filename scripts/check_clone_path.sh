#!/usr/bin/env bash
# Builds and runs one test program from a clone of this tree at a path of
# another length than the tree's own, so that a build that only works at
# the path it was made at fails CI. (The linker the tree once used laid a
# program's thread-local and read-only-after-relocation sections out by
# the length of the paths it held: a clone one character longer made a
# program that could not load.) The clone sits under the build tree and the
# compiler cache is told that both trees share one base, so most units come
# from the cache of the build that ran before.
#
#   scripts/check_clone_path.sh [build dir (default: build)]
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$src/$build" ;; esac
parent="$build/clone-path-check"
rm -rf "$parent"
mkdir -p "$parent"
# One character longer than the name of the tree's own folder, and never
# the same length as the tree's path.
name="$(basename "$src")x"
clone="$parent/$name"
trap 'rm -rf "$parent"' EXIT
git -C "$src" rev-parse --verify -q HEAD >/dev/null
git clone -q --no-hardlinks "$src" "$clone"
export CCACHE_BASEDIR="$src"
cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$clone/build" -j "$(nproc)" --target testpeers_test >/dev/null
echo "clone path check: building at $clone (${#clone} characters; the tree's ${#src})"
"$clone/build/testing/testpeers_test" --gtest_brief=1
echo "clone path check: the test program of a clone at another path loads and passes"
