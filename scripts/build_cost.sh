#!/usr/bin/env bash
# Measures what a build of this tree costs: clones it into a fresh folder,
# configures and builds it the way `make test` does with a given job count
# and no compiler cache, optionally runs the tests, and prints the figures a
# change to the build is judged by: build steps, wall time, CPU time (user +
# system of every process of the build), the slowest units, the largest
# outputs and the size of the build tree. Run it before and after a change
# that adds code or build steps to see what the change costs. Pin it to the
# cores it may use, e.g. `taskset -c 0,1 scripts/build_cost.sh -j 2 --tests`.
#
#   -j N            build (and test) jobs (default: nproc)
#   --tests         also run ctest and time it
#   --with-changes  apply the source tree's uncommitted changes (tracked
#                   diffs and untracked files) to the clone, to measure an
#                   edit before it is committed
#   --keep          keep the clone and its build tree afterwards
#   --dir DIR       where to clone (default: a fresh folder under $TMPDIR)
#   --source DIR    the tree to clone (default: the one holding this script)
#   --cmake-args "..."  extra configure arguments
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
run_tests=0
with_changes=0
keep=0
dir=""
extra_args=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --tests) run_tests=1; shift ;;
    --with-changes) with_changes=1; shift ;;
    --keep) keep=1; shift ;;
    --dir) dir="$2"; shift 2 ;;
    --source) src="$(cd "$2" && pwd)"; shift 2 ;;
    --cmake-args) extra_args="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "build_cost: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$dir" ]; then
  dir="$(mktemp -d "${TMPDIR:-/tmp}/build_cost.XXXXXX")"
  rmdir "$dir"
fi
if [ -e "$dir" ]; then
  echo "build_cost: $dir already exists" >&2
  exit 2
fi
cleanup() {
  if [ "$keep" -eq 0 ]; then rm -rf "$dir"; fi
}
trap cleanup EXIT

git clone -q "$src" "$dir"
if [ "$with_changes" -eq 1 ]; then
  git -C "$src" diff HEAD --binary | git -C "$dir" apply --allow-empty
  git -C "$src" ls-files --others --exclude-standard -z |
    (cd "$src" && xargs -0 -r cp --parents -t "$dir")
fi
build="$dir/build"

# Runs a command and prints "wall user sys" in seconds for it and every
# process it waited for (a build's compilers and linkers included).
measure() {
  python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.call(sys.argv[1:], stdout=sys.stderr)
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.1f} {ru.ru_utime:.1f} {ru.ru_stime:.1f} {rc}")
PY
}

export CCACHE_DISABLE=1
log="$dir.log"
read -r conf_wall conf_user conf_sys conf_rc < <(
  measure cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTK_BUILD_BENCH=ON $extra_args 2>>"$log")
[ "$conf_rc" -eq 0 ] || { echo "build_cost: configure failed, see $log" >&2; keep=1; exit 1; }
read -r build_wall build_user build_sys build_rc < <(
  measure cmake --build "$build" -j "$jobs" 2>>"$log")
[ "$build_rc" -eq 0 ] || { echo "build_cost: build failed, see $log" >&2; keep=1; exit 1; }
test_wall=0
test_rc=0
if [ "$run_tests" -eq 1 ]; then
  read -r test_wall _ _ test_rc < <(
    cd "$build" && measure ctest -j "$jobs" --output-on-failure --timeout 300 2>>"$log")
fi

python3 - "$build" "$jobs" "$conf_wall" "$build_wall" "$build_user" "$build_sys" \
  "$run_tests" "$test_wall" "$test_rc" "$dir" <<'PY'
import os, subprocess, sys
build, jobs, source = sys.argv[1], sys.argv[2], sys.argv[10]
conf_wall, build_wall, user, sys_t = map(float, sys.argv[3:7])
run_tests, test_wall, test_rc = int(sys.argv[7]), float(sys.argv[8]), int(sys.argv[9])

# .ninja_log: one line per output; the outputs of one step share its times
# and command hash.
steps = {}
with open(os.path.join(build, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        start, end, _, out, h = line.rstrip("\n").split("\t")
        steps.setdefault((start, end, h), []).append(out)
timed = sorted(((int(e) - int(s)) / 1000.0, outs[0]) for (s, e, _), outs in steps.items())

sizes = []
total = 0
for root, _, files in os.walk(build):
    for name in files:
        p = os.path.join(root, name)
        if os.path.islink(p):
            continue
        n = os.path.getsize(p)
        total += n
        sizes.append((n, os.path.relpath(p, build)))
sizes.sort(reverse=True)
exes = [(n, p) for n, p in sizes if os.access(os.path.join(build, p), os.X_OK)]
tests = [(n, p) for n, p in exes if p.endswith("_test")]

# The tree's own C++ (its sources and headers, not the generated ones), to give the
# cost per 10,000 lines.
files = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard", "*.cc", "*.h"],
                       capture_output=True, check=True).stdout.split(b"\0")
lines = 0
for name in filter(None, files):
    path = os.path.join(source, name.decode())
    if os.path.isfile(path):
        with open(path, "rb") as f:
            lines += f.read().count(b"\n")
per10k = 10000 / lines if lines else 0

mb = lambda n: f"{n / 1e6:.0f} MB"
print(f"jobs            {jobs}")
print(f"build steps     {len(steps)}")
print(f"configure wall  {conf_wall / 60:.1f} min")
print(f"build wall      {build_wall / 60:.1f} min")
print(f"build CPU       {(user + sys_t) / 60:.1f} min (user {user / 60:.1f} + sys {sys_t / 60:.1f})")
if run_tests:
    print(f"tests wall      {test_wall / 60:.1f} min (ctest exit {test_rc})")
print(f"total wall      {(conf_wall + build_wall + test_wall) / 60:.1f} min")
print(f"build tree      {total / 1e9:.2f} GB, executables {sum(n for n, _ in exes) / 1e9:.2f} GB "
      f"in {len(exes)}, test programs {len(tests)}, largest test program "
      f"{mb(tests[0][0]) if tests else '-'}")
print(f"source lines    {lines} (.cc and .h); per 10,000 lines: {(user + sys_t) / 60 * per10k:.2f} "
      f"CPU-min, {total / 1e6 * per10k:.0f} MB of build tree, {len(steps) * per10k:.0f} steps")
print("slowest steps:")
for t, out in reversed(timed[-10:]):
    print(f"  {t:7.1f} s  {out}")
print("largest outputs:")
for n, p in sizes[:10]:
    print(f"  {mb(n):>7}  {p}")
PY
if [ "$keep" -eq 1 ]; then echo "kept $dir"; fi
exit "$test_rc"
