#!/usr/bin/env bash
# Renames the camelCase local variables, local constants and function
# parameters of the given folders to snake_case, the house naming:
#
#   bash scripts/rename_locals.sh [--dry-run] folder/ [folder/ ...]
#
# The renames are clang-tidy's (readability-identifier-naming, its settings
# in scripts/locals_tidy.py): a declaration and every use the compiler binds
# to it, in the folders' sources and in the headers under the folders, so a
# parameter of a function declared in a header is renamed in the
# declaration and in the definition alike (each under its own name). The
# build directory (BUILD, default build/) must be configured with
# CMAKE_EXPORT_COMPILE_COMMANDS and have its generated sources; JOBS
# clang-tidys run at once (default 4).
#
# A rename is not made, and is reported instead, when its new name is
# already written, unqualified, where the renamed name is in scope (a field
# of the class of a method, a function, another variable: the rename would
# make a use bind elsewhere or stop compiling), when two names of one file
# would become one, and when clang-tidy cannot make it (a use inside a
# macro). The report ends with the renames made per top-level folder and
# the comments of the changed files that still name an old name, for a
# reader to mend. Build and test afterwards. A name left for a macro of the
# same name (one that takes arguments cannot expand on a plain variable) or
# given a better name by hand is renamed as exactly by clang-rename-14
# -p <db> -offset=<byte offset> -new-name=<name> -i <file>, with <db> a
# folder holding the compile commands as scripts/locals_tidy.py filters them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dry_run=0
if [[ "${1:-}" == "--dry-run" ]]; then
  dry_run=1
  shift
fi
if [[ $# -lt 1 ]]; then
  echo "usage: $0 [--dry-run] folder/ [folder/ ...]" >&2
  exit 2
fi
build="${BUILD:-$root/build}"
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "$0: $build/compile_commands.json not found; configure with" \
       "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON first" >&2
  exit 2
fi
cd "$root"
for folder in "$@"; do
  if [[ ! -d "$folder" ]]; then
    echo "$0: $folder is not a folder of the tree" >&2
    exit 2
  fi
done

PYTHONPATH="$root/scripts${PYTHONPATH:+:$PYTHONPATH}" \
python3 - "$root" "$build" "${JOBS:-4}" "$dry_run" "$@" <<'PYTHON'
import collections
import os
import re
import sys

import locals_tidy

root, build, jobs, dry_run = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
folders = sys.argv[5:]
root = os.path.realpath(root)

findings, failures = locals_tidy.run(root, build, folders, jobs)
for source, output in failures:
    print(f"not compiled by clang, left as it is: {os.path.relpath(source, root)}")
    print("\n".join(output.splitlines()[:5]))

texts = {}


def text(path):
    """The file's text with comments and literals blanked (offsets kept)."""
    if path not in texts:
        raw = open(path, "rb").read().decode("latin-1")
        texts[path] = (raw, blank(raw))
    return texts[path][1]


def blank(s):
    out = list(s)
    i, n = 0, len(s)
    while i < n:
        c = s[i]
        if s.startswith("//", i):
            j = s.find("\n", i)
            j = n if j < 0 else j
        elif s.startswith("/*", i):
            j = s.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == 'R' and s.startswith('R"', i) and (i == 0 or not (s[i - 1].isalnum() or s[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', s[i:])
            if not m:
                i += 1
                continue
            end = s.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            if c == "'" and i > 0 and s[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and s[j] != c and s[j] != "\n":
                j += 2 if s[j] == "\\" else 1
            j = min(n, j + 1)
        else:
            i += 1
            continue
        for k in range(i, j):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def matching(s, i, opening, closing):
    """The offset after the bracket that closes the one at i."""
    depth = 0
    while i < len(s):
        if s[i] == opening:
            depth += 1
        elif s[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


def block_end(s, i):
    """The end of the brace block that holds offset i."""
    depth = 0
    while i < len(s):
        if s[i] == "{":
            depth += 1
        elif s[i] == "}":
            depth -= 1
            if depth < 0:
                return i
        i += 1
    return len(s)


def parameter_scope_end(s, i):
    """The end of the body of the function (or lambda) whose parameter is at i."""
    depth = 0
    j = i
    while j < len(s):  # to the ')' that closes the parameter list
        if s[j] in "([{":
            depth += 1
        elif s[j] in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif s[j] == ";" and depth == 0:
            return j
        j += 1
    j += 1
    while j < len(s):
        c = s[j]
        if c == "{":
            return matching(s, j, "{", "}")
        if c in ";=" and not s.startswith("==", j):
            return j  # a declaration, `= default`, `= 0`
        if c == "(":
            j = matching(s, j, "(", ")")
            continue
        if c == ":" and not s.startswith("::", j) and not s.startswith("::", j - 1):
            # A constructor's initializers: name(args) or name{args}, ...
            j += 1
            while j < len(s):
                m = re.compile(r"\s*[\w:<>,\s]*?\s*([({])").match(s, j)
                if not m:
                    return block_end(s, i)
                k = m.end(1) - 1
                j = matching(s, k, s[k], ")" if s[k] == "(" else "}")
                m = re.compile(r"\s*(\.\.\.)?\s*([,{])").match(s, j)
                if not m:
                    return block_end(s, i)
                if m.group(2) == "{":
                    return matching(s, m.end(2) - 1, "{", "}")
                j = m.end()
            return block_end(s, i)
        j += 1
    return len(s)


def unqualified_uses(s, name, start, end):
    """Offsets where `name` is written between start and end, not after . -> or ::."""
    found = []
    for m in re.finditer(r"(?<![\w$])" + re.escape(name) + r"(?![\w$])", s[start:end]):
        at = start + m.start()
        before = s[:at].rstrip()
        if before.endswith((".", "->", "::")):
            continue
        found.append(at)
    return found


left = []   # (file, offset, old, new, why)
wanted = []
for (path, offset, old), finding in sorted(findings.items()):
    new = finding["new"]
    if new is None or not finding["replacements"]:
        why = finding["kind"].split("; ", 1)[1] if "; " in finding["kind"] else \
            "clang-tidy cannot rename it"
        left.append((path, offset, old, new, why))
        continue
    if any(r[0] != path for r in finding["replacements"]):
        left.append((path, offset, old, new, "used in another file"))
        continue
    s = text(path)
    if "parameter" in finding["kind"]:
        end = parameter_scope_end(s, offset)
    else:
        end = block_end(s, offset)
    # The scope of a parameter starts at its function's name, for a
    # default argument or a trailing return type may name what it shadows.
    start = s.rfind("(", 0, offset) if "parameter" in finding["kind"] else offset
    clashes = unqualified_uses(s, new, max(0, start), end)
    if clashes:
        line = s.count("\n", 0, clashes[0]) + 1
        left.append((path, offset, old, new, f"`{new}` is already named in its scope (line {line})"))
        continue
    wanted.append((path, offset, old, new, start, end, finding["replacements"]))

# Two names of one file that would become one with overlapping scopes.
by_new = collections.defaultdict(list)
for item in wanted:
    by_new[(item[0], item[3])].append(item)
dropped = set()
for (path, new), items in by_new.items():
    for a in items:
        for b in items:
            if a is not b and a[2] != b[2] and a[4] < b[5] and b[4] < a[5]:
                dropped.add(id(a))
                left.append((path, a[1], a[2], new, f"`{b[2]}` becomes `{new}` in the same scope"))
                break
wanted = [w for w in wanted if id(w) not in dropped]

# A replacement renames the written name only: clang-tidy also offers one
# at the capture default of a lambda that uses the name ([&] would become
# [name], a copy), which is left out, so the lambda keeps its captures.
edits = collections.defaultdict(set)
for path, offset, old, new, _, _, replacements in wanted:
    for where, at, length, replacement in replacements:
        text(where)
        if texts[where][0][at:at + length] != old:
            continue
        edits[path].add((at, length, replacement))

overlapping = []
for path, changes in sorted(edits.items()):
    raw = texts[path][0] if path in texts else open(path, "rb").read().decode("latin-1")
    ordered = sorted(changes, reverse=True)
    for (a, la, _), (b, lb, _) in zip(ordered, ordered[1:]):
        if b + lb > a:
            overlapping.append(path)
            break
    else:
        if not dry_run:
            for at, length, replacement in ordered:
                raw = raw[:at] + replacement + raw[at + length:]
            with open(path, "wb") as out:
                out.write(raw.encode("latin-1"))
for path in overlapping:
    print(f"renames overlap, file left as it is: {os.path.relpath(path, root)}")

counts = collections.Counter()
for path, offset, old, new, _, _, _ in wanted:
    if path not in overlapping:
        counts[os.path.relpath(path, root).split("/")[0]] += 1

for path, offset, old, new, why in sorted(left):
    s = text(path)
    line = s.count("\n", 0, offset) + 1
    print(f"left: {os.path.relpath(path, root)}:{line}: {old} -> {new}: {why}")

# Comments of the changed files that still name a renamed name.
renamed = collections.defaultdict(set)
for path, offset, old, new, _, _, _ in wanted:
    if path not in overlapping:
        renamed[path].add(old)
for path, olds in sorted(renamed.items()):
    raw = open(path, "rb").read().decode("latin-1")
    for number, line in enumerate(raw.splitlines(), 1):
        comment = re.search(r"//.*|/\*.*", line)
        if not comment:
            continue
        named = [o for o in olds if re.search(r"\b" + re.escape(o) + r"\b", comment.group(0))]
        if named:
            print(f"comment: {os.path.relpath(path, root)}:{number}: names {', '.join(sorted(named))}")

verb = "would rename" if dry_run else "renamed"
for top, count in sorted(counts.items()):
    print(f"{verb}: {top}: {count}")
print(f"{verb} {sum(counts.values())} names in {len(edits) - len(overlapping)} files; "
      f"left {len(left)}; {len(failures)} sources not compiled by clang")
PYTHON
