"""Runs clang-tidy's naming check for locals and parameters over a build.

Shared by scripts/rename_locals.sh (which applies the renames it finds) and
scripts/check_locals.py (which fails on any it finds). The naming is the
house one: local variables, local constants and function parameters in
`snake_case`; a local constant (or pointer to one) already written `kName`
and a parameter written `name_` (a constructor's, after its field) are left
alone, and structured bindings, members, fields and everything else are not looked at.

The compile commands come from a gcc build's compile_commands.json: flags
clang refuses are left out, as is a compiler launcher, and warnings are off
(only the naming findings matter). Each source runs in a clang-tidy of its
own with its findings exported, so that several can run at once; headers
under the folders asked for are checked (and renamed) from the sources that
include them.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import tempfile

import yaml

import compile_entries

CLANG_TIDY = os.environ.get("CLANG_TIDY", "clang-tidy-14")

NAMING = {
    "LocalVariableCase": "lower_case",
    # `const char* kName` is a constant, though its pointer is not const;
    # the compiler's own variables (__i0 of an implicit array copy) are not
    # written by anyone.
    "LocalVariableIgnoredRegexp": "^(k[A-Z][A-Za-z0-9]*|__[A-Za-z0-9_]*)$",
    "LocalConstantCase": "lower_case",
    "LocalConstantIgnoredRegexp": "^k[A-Z][A-Za-z0-9]*$",
    "ParameterCase": "lower_case",
    # A constructor's parameter may take its field's name with a trailing _.
    "ParameterIgnoredRegexp": "^[a-z][a-z0-9_]*_$",
}

# Flags of gcc that clang rejects or that mean nothing for the check.
GCC_ONLY_PREFIXES = ("-fno-semantic-interposition", "-fconcepts-diagnostics-depth",
                     "-fno-gnu-unique", "-Wno-maybe-uninitialized", "-Wmaybe-uninitialized",
                     "-Wno-stringop", "-Wstringop", "-Wno-class-memaccess",
                     "-Wclass-memaccess", "-Wlogical-op", "-Wno-psabi",
                     "-fstack-clash-protection", "-fsanitize")


def config():
    options = [{"key": "readability-identifier-naming." + k, "value": v}
               for k, v in NAMING.items()]
    return json.dumps({"Checks": "-*,readability-identifier-naming", "CheckOptions": options})


def clang_arguments(arguments):
    """The arguments of a gcc compile command as clang-tidy can take them."""
    args = list(arguments)
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args = args[1:]
    kept = args[:1]
    for arg in args[1:]:
        if arg.startswith(GCC_ONLY_PREFIXES) or arg.startswith("-Werror"):
            continue
        kept.append(arg)
    return _strip_include_pch(kept)


def sources(root, build, folders):
    """The compile commands of the sources of the tree under the folders."""
    root = os.path.realpath(root)
    build = os.path.realpath(build)
    prefixes = tuple(os.path.join(root, f.strip("/")) + "/" for f in folders)
    entries, seen = [], set()
    for entry in compile_entries.load(build):
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if source in seen or source.startswith(build + "/") or not source.startswith(prefixes):
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        seen.add(source)
        entries.append({"directory": entry["directory"], "file": source,
                        "arguments": clang_arguments(args)})
    return sorted(entries, key=lambda e: e["file"])


def _strip_include_pch(args):
    """Drops the test programs' precompiled header (gcc's own; clang cannot read it)."""
    out, skip = [], False
    args = [a for a in args if a not in ("-fpch-preprocess", "-Winvalid-pch")]
    for i, arg in enumerate(args):
        if skip:
            skip = False
            continue
        if arg in ("-include", "-include-pch") and i + 1 < len(args) and \
                "cmake_pch" in args[i + 1]:
            skip = True
            continue
        out.append(arg)
    return out


def run(root, build, folders, jobs):
    """Runs the check over the folders' sources.

    Returns (findings, failures): findings maps (file, offset of the
    declaration, name) to {"new": name or None, "replacements": set of
    (file, offset, length, text)}; failures lists (source, output) of the
    sources clang could not compile.
    """
    root = os.path.realpath(root)
    entries = sources(root, build, folders)
    header_filter = "^" + root + "/(" + "|".join(f.strip("/") for f in folders) + ")/"
    findings, failures = {}, []
    with tempfile.TemporaryDirectory(prefix="locals_tidy.") as work:
        with open(os.path.join(work, "compile_commands.json"), "w") as out:
            json.dump(entries, out)

        def one(numbered):
            number, entry = numbered
            fixes = os.path.join(work, f"{number}.yaml")
            done = subprocess.run(
                [CLANG_TIDY, "-p", work, "--config=" + config(), "--quiet",
                 "--header-filter=" + header_filter, "--extra-arg=-Wno-everything",
                 "--export-fixes=" + fixes, entry["file"]],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            data = None
            if os.path.exists(fixes):
                data = yaml.safe_load(open(fixes))
            return entry["file"], done.stdout, data

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            for source, output, data in pool.map(one, enumerate(entries)):
                diagnostics = (data or {}).get("Diagnostics") or []
                if any(d["DiagnosticName"] == "clang-diagnostic-error" for d in diagnostics):
                    failures.append((source, output))
                    continue
                for d in diagnostics:
                    if d["DiagnosticName"] != "readability-identifier-naming":
                        continue
                    message = d["DiagnosticMessage"]
                    name = message["Message"].split("'", 2)[1]
                    key = (os.path.realpath(message["FilePath"]), message["FileOffset"], name)
                    finding = findings.setdefault(key, {"new": None, "replacements": set(),
                                                        "kind": message["Message"]})
                    for r in message.get("Replacements") or []:
                        finding["new"] = r["ReplacementText"]
                        finding["replacements"].add((os.path.realpath(r["FilePath"]),
                                                     r["Offset"], r["Length"],
                                                     r["ReplacementText"]))
    return findings, failures
