"""The compile commands of a build, one for each source file of the tree.

The libraries and test programs are unity builds: CMake compiles each batch
of their sources from a generated file under the build
(<target>.dir/Unity/unity_N_cxx.cxx) that includes them, and
compile_commands.json names only those files. The batch's command serves
each of its sources as it is (they share the target's flags; CMake compiles
a source with options or definitions of its own apart), so a tool that
checks one source at a time (clang, clang-tidy) gets an entry per source,
in the batch's place. A build without unity batches reads the same.
"""
import json
import os
import re
import shlex

_UNITY_SOURCE = re.compile(r"/Unity/unity_\d+_(cxx|c)\.(cxx|c)$")
_INCLUDED = re.compile(r'^#include "([^"]+)"', re.M)


def load(build):
    """The entries of build/compile_commands.json, unity batches expanded."""
    entries = []
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    for entry in commands:
        batch = os.path.join(entry["directory"], entry["file"])
        if not _UNITY_SOURCE.search(batch) or not os.path.isfile(batch):
            entries.append(entry)
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        with open(batch) as f:
            sources = _INCLUDED.findall(f.read())
        for source in sources:
            entries.append({"directory": entry["directory"], "file": source,
                            "arguments": [source if arg in (entry["file"], batch) else arg
                                          for arg in args]})
    return entries
