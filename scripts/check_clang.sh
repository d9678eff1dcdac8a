#!/usr/bin/env bash
# Compiles every library source of the tree once more with clang, as a
# syntax check, so that code gcc takes and clang refuses cannot land: the
# fuzz programs (`make fuzz`) are built with clang, and every library they
# link is compiled by it. The sources of every library that uses the lock
# annotations of core/sync/thread_annotations.h (a top-level folder with a
# source that names one) also get clang's thread-safety analysis, its
# findings as errors.
#
#   bash scripts/check_clang.sh <build-dir> [folder/ ...]
#
# The tree builds with gcc, so this reads the compile commands of a gcc
# build directory and runs each one again as `clang++ -fsyntax-only`, with
# gcc-only, sanitizer and output flags left out and warnings off. A syntax
# check parses and instantiates everything a compile does but writes no
# object, which makes it the cheapest pass that fails on any clang-only
# compile error. Most of its time would go to parsing the same standard
# headers for every file, so the commonest ones are parsed once into a
# precompiled header per set of compile flags and read from there, which
# halves the cost (a flag set whose precompiled header does not build is
# checked without one). Checked are the libraries' sources (generated ones
# included, so the build must have run) and the fuzz targets; the tests and
# benchmarks are left out. Folders given after the build directory limit the
# check to sources under them. CLANGXX overrides the compiler, JOBS the
# number of files checked at once (default: the number of processors).
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <build-dir> [folder/ ...]" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
shift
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
jobs="${JOBS:-$(nproc)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/check_clang.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$commands" "$root" "$build" "$clangxx" "$jobs" "$work" "$@" <<'PYTHON'
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

commands_path, root, build, clangxx, jobs, work = sys.argv[1:7]
sys.path.insert(0, os.path.join(root, "scripts"))
import compile_entries  # noqa: E402
folders = tuple(folder.rstrip("/") + "/" for folder in sys.argv[7:])
# The thread-safety analysis checks every library that uses the lock
# annotations: the top-level folders with a source that names one of the
# macros of core/sync/thread_annotations.h.
macros = re.findall(r"^#define (TK_\w+)",
                    open(os.path.join(root, "core/sync/thread_annotations.h")).read(), re.M)
annotation = re.compile(r"\b(" + "|".join(m for m in macros if m != "TK_THREAD_ANNOTATION") +
                        r")\b")
unanalysed_tops = {"bench", "fuzz", "build", "cmake", "docs", "scripts", "testing"}
analysed_tops = set()
for top in sorted(os.listdir(root)):
    if top in unanalysed_tops or top.startswith((".", "build")):
        continue
    if not os.path.isdir(os.path.join(root, top)):
        continue
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        if any(name.endswith((".cc", ".h")) and
               annotation.search(open(os.path.join(dirpath, name), errors="replace").read())
               for name in filenames):
            analysed_tops.add(top + "/")
            break
analysed = tuple(sorted(analysed_tops))
# Flags of gcc that clang rejects or that mean nothing for a syntax check.
gcc_only_prefixes = ("-fno-semantic-interposition", "-fconcepts-diagnostics-depth",
                     "-fno-gnu-unique", "-Wno-maybe-uninitialized",
                     "-Wmaybe-uninitialized", "-Wno-stringop", "-Wstringop",
                     "-Wno-class-memaccess", "-Wclass-memaccess", "-Wlogical-op",
                     "-Wno-psabi", "-fstack-clash-protection")
output_flags = {"-o", "-MF", "-MT", "-MQ"}
include_flags = ("-I", "-isystem", "-iquote", "-idirafter")
# The standard headers the tree includes most, parsed once per flag set.
# Only standard ones: a header of the tree read ahead of a file's own
# includes could hide an include the file is missing.
shared_headers = ("algorithm", "array", "atomic", "chrono", "condition_variable",
                  "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "deque",
                  "filesystem", "fstream", "functional", "map", "memory", "mutex",
                  "new", "optional", "set", "string", "string_view", "thread",
                  "unordered_map", "utility", "vector")
# A flag set shared by fewer files is not worth a precompiled header.
least_sharing = 4


def relative_name(source):
    """The source's path under the tree (a generated one: under the build)."""
    for base in (build, root):
        if source.startswith(base + "/"):
            return source[len(base) + 1:]
    return None


def language_flags(command):
    """The flags a precompiled header must share with a file that reads it."""
    kept = []
    skip = False
    for arg in command[1:]:
        if skip:
            skip = False
            continue
        if arg in include_flags:
            skip = True
            continue
        if arg.startswith(include_flags) or arg.startswith("-W") or arg == "-w":
            continue
        kept.append(arg)
    return tuple(kept)


def strip_precompiled_header(args):
    """The arguments without gcc's precompiled header (-include .../cmake_pch.hxx)."""
    kept = []
    skip = False
    for i, arg in enumerate(args):
        if skip:
            skip = False
            continue
        if arg == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = True
            continue
        if arg in ("-Winvalid-pch", "-fpch-preprocess"):
            continue
        kept.append(arg)
    return kept


checks = []
seen = set()
for entry in compile_entries.load(build):
    source = entry["file"]
    relative = relative_name(source)
    if relative is None or source in seen:
        continue
    if relative.endswith("_test.cc") or relative.startswith("bench/"):
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # The precompiled headers (of the tests and of the libraries) are gcc's
    # own: the units that build them are left out, and a unit that reads one
    # is checked without it, with only the includes it has.
    if "cmake_pch" in source or relative.startswith(("tk_test_pch", "tk_library_pch")):
        continue
    args = strip_precompiled_header(args)
    if folders and not relative.startswith(folders):
        continue
    seen.add(source)
    # Drop a compiler launcher (ccache), then the compiler itself.
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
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
        if arg in ("-c", "-MD", "-MMD") or arg == source:
            continue
        if arg.startswith(gcc_only_prefixes) or arg.startswith("-fsanitize"):
            continue
        kept.append(arg)
    kept += ["-fsyntax-only", "-Wno-everything"]
    if relative.startswith(analysed) and not source.startswith(build + "/"):
        kept += ["-Wthread-safety", "-Werror=thread-safety"]
    checks.append((relative, entry["directory"], kept, source))

if not checks:
    print(f"check_clang: no sources to check in {commands_path}", file=sys.stderr)
    sys.exit(2)

header = os.path.join(work, "shared.h")
with open(header, "w") as out:
    out.writelines(f"#include <{name}>\n" for name in shared_headers)
sharing = {}
for _, _, command, _ in checks:
    flags = language_flags(command)
    sharing[flags] = sharing.get(flags, 0) + 1


def precompile(numbered):
    number, flags = numbered
    output = os.path.join(work, f"shared{number}.pch")
    command = [clangxx, *flags, "-x", "c++-header", header, "-o", output]
    command = [arg for arg in command if arg != "-fsyntax-only"]
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return flags, output if done.returncode == 0 else None


def run(check):
    relative, directory, command, source = check
    pch = precompiled.get(language_flags(command))
    if pch is not None:
        command = command[:1] + ["-include-pch", pch] + command[1:]
    done = subprocess.run(command + [source], cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return relative, done.returncode, done.stdout


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, int(jobs))) as pool:
    shared = [flags for flags, count in sharing.items() if count >= least_sharing]
    precompiled = {flags: pch for flags, pch in pool.map(precompile, enumerate(shared)) if pch}
    for relative, status, output in pool.map(run, sorted(checks)):
        if status == 0 and not output:
            continue
        failed += 1
        sys.stdout.write(f"== {relative}\n{output}")
        if status != 0 and not output:
            sys.stdout.write(f"clang exited with {status}\n")
if failed:
    print(f"check_clang: {failed} of {len(checks)} sources fail under clang", file=sys.stderr)
    sys.exit(1)
print(f"check_clang: {len(checks)} sources compile under clang")
PYTHON
