#!/usr/bin/env python3
"""Fails on a camelCase local variable, local constant or parameter.

    python3 scripts/check_locals.py [build-dir] [--root DIR] [--folder F ...]

The folders below (CONVERTED) have their locals and parameters in
snake_case, the house naming; a folder joins the list once
scripts/rename_locals.sh has converted it. The check is clang-tidy's naming
check over the folders' sources and the headers under them, compiled as the
build (default: build/, configured with CMAKE_EXPORT_COMPILE_COMMANDS)
compiles them, so it sees declarations as the compiler does: fields,
members, functions and kName constants are not locals. A source clang
cannot compile fails the check too, for its names would go unseen. JOBS
sources are checked at once (default: the number of processors).
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import locals_tidy  # noqa: E402

CONVERTED = [
    "agent/",
    "artifacts/",
    "bench/",
    "comms/",
    "core/",
    "document/",
    "driverlink/",
    "elam/",
    "eventlib/",
    "events/",
    "fileinfo/",
    "foundation/",
    "fuzz/",
    "host/",
    "install/",
    "Kernel/",
    "platform/",
    "policy/",
    "protections/",
    "responseactions/",
    "rules/",
    "service/",
    "testing/",
    "tyq/",
    "winemu/",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=None)
    parser.add_argument("--root", default=os.path.dirname(HERE))
    parser.add_argument("--folder", action="append", dest="folders")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    build = args.build or os.path.join(root, "build")
    folders = args.folders or CONVERTED
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        print(f"check_locals: {build}/compile_commands.json not found; configure with "
              "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", file=sys.stderr)
        return 2
    if not locals_tidy.sources(root, build, folders):
        print(f"check_locals: no sources of {' '.join(folders)} in {build}", file=sys.stderr)
        return 2
    jobs = int(os.environ.get("JOBS", os.cpu_count() or 1))
    findings, failures = locals_tidy.run(root, build, folders, jobs)
    for source, output in failures:
        print(f"{os.path.relpath(source, root)}: not compiled by clang, its names unchecked")
        print("\n".join("  " + line for line in output.splitlines()[:5]))
    for (path, offset, name), finding in sorted(findings.items()):
        raw = open(path, "rb").read()
        line = raw.count(b"\n", 0, offset) + 1
        kind = finding["kind"].split(" for ", 1)[-1].split(" '", 1)[0]
        wanted = f" (snake_case: {finding['new']})" if finding["new"] else ""
        print(f"{os.path.relpath(path, root)}:{line}: {kind} '{name}' is not snake_case{wanted}")
    if findings or failures:
        print(f"check_locals: {len(findings)} names to rename (scripts/rename_locals.sh "
              f"{' '.join(folders)}), {len(failures)} sources not checked", file=sys.stderr)
        return 1
    print(f"check_locals: the locals and parameters of {' '.join(folders)} are snake_case")
    return 0


if __name__ == "__main__":
    sys.exit(main())
