#!/usr/bin/env python3
"""Checks that every #include follows the folder libraries' stated graph.

The graph is the one the CMake files state: each folder's
`tk_module(<library> DEPS ...)` names the project libraries it may use, and
a folder may include its own headers and those of every library it reaches
through DEPS (transitively). Test files (`*_test.cc`, `*_test_util.h`,
`*test_support.h` and `testdata/`) may also include what the folder's
TEST_DEPS reach, the shared test peers of `testing/` among them. Fuzz
targets and benchmarks sit on top and are not checked.

The driver's byte layouts (`Kernel/WinDriver/wire/`, library `driverwire`)
are read only where a library says so: a file other than a test may include
them only when its own library names `driverwire` in its DEPS, not through
another library, so a feature above the driver link cannot start parsing
driver bytes by a transitive include. And only the libraries at or below
the translation (`driverevents`) may name it: a library whose DEPS reach the
translation reads the typed records it builds, so naming `driverwire` there
fails too (otherwise a feature could let itself parse bytes by one word in
its CMake file).

Fails (exit 1) when the stated graph has a cycle or when a file includes a
header of a folder its library does not depend on, naming each such line.
Run from anywhere: `scripts/check_layers.py [tree root]`.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))
UNCHECKED = {'bench', 'fuzz', 'build', 'cmake', 'docs', 'scripts'}
WIRE = 'driverwire'
TRANSLATION = 'driverevents'
MODULE = re.compile(r'tk_module\(\s*(\w+)(.*?)\)', re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def word_list(body, key):
    m = re.search(r'\b' + key + r'\b(.*?)(?=\b(?:DEPS|TEST_DEPS)\b|$)', body, re.S)
    return m.group(1).split() if m else []


def read_modules():
    """library -> (folder, deps, test_deps), from every tk_module call."""
    modules = {}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = [d for d in dirnames if not d.startswith(('.', 'build'))]
        if 'CMakeLists.txt' not in filenames or rel == '.':
            continue
        text = open(os.path.join(dirpath, 'CMakeLists.txt')).read()
        text = re.sub(r'#.*', '', text)
        for name, body in MODULE.findall(text):
            modules[name] = (rel.replace(os.sep, '/'), word_list(body, 'DEPS'),
                             word_list(body, 'TEST_DEPS'))
    return modules


def closure(modules, start):
    seen, todo = set(), list(start)
    while todo:
        lib = todo.pop()
        if lib in seen or lib not in modules:
            continue
        seen.add(lib)
        todo.extend(modules[lib][1])
    return seen


def find_cycle(modules):
    state = {}

    def visit(lib, path):
        state[lib] = 1
        for dep in modules[lib][1]:
            if dep not in modules:
                continue
            if state.get(dep) == 1:
                return path + [lib, dep]
            if dep not in state:
                found = visit(dep, path + [lib])
                if found:
                    return found
        state[lib] = 2
        return None

    for lib in sorted(modules):
        if lib not in state:
            found = visit(lib, [])
            if found:
                return found
    return None


def is_test_file(rel):
    base = os.path.basename(rel)
    return (base.endswith(('_test.cc', '_test_util.h', 'test_support.h')) or
            '/testdata/' in rel)


def owner(folders, rel):
    """The library whose folder holds rel: the longest folder prefix."""
    best = None
    for folder, lib in folders.items():
        if rel.startswith(folder + '/') and (best is None or len(folder) > len(best[0])):
            best = (folder, lib)
    return best


def main():
    modules = read_modules()
    cycle = find_cycle(modules)
    if cycle:
        print('layer check: the stated library graph has a cycle: ' + ' -> '.join(cycle))
        return 1
    folders = {folder: lib for lib, (folder, _, _) in modules.items()}
    failures = []
    for lib in sorted(modules):
        if (lib != TRANSLATION and WIRE in modules[lib][1] and
                TRANSLATION in closure(modules, modules[lib][1])):
            failures.append('%s/CMakeLists.txt: library %s names %s, but it stands above the '
                            'translation (%s): read its typed records instead' %
                            (modules[lib][0], lib, WIRE, TRANSLATION))
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT).replace(os.sep, '/')
        dirnames[:] = [d for d in dirnames if not d.startswith('.')]
        if rel_dir.split('/')[0] in UNCHECKED or rel_dir.startswith('build'):
            dirnames[:] = []
            continue
        for name in filenames:
            if not name.endswith(('.cc', '.h')):
                continue
            rel = (rel_dir + '/' + name) if rel_dir != '.' else name
            own = owner(folders, rel)
            if own is None:
                continue
            lib = own[1]
            allowed = closure(modules, [lib])
            if is_test_file(rel):
                allowed |= closure(modules, modules[lib][2])
            for number, line in enumerate(open(os.path.join(ROOT, rel), errors='replace'), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = owner(folders, m.group(1))
                if (target is not None and target[1] == WIRE and lib != WIRE and
                        not is_test_file(rel) and WIRE not in modules[lib][1]):
                    failures.append('%s:%d: includes "%s", but library %s does not name %s in '
                                    'its DEPS' % (rel, number, m.group(1), lib, WIRE))
                    continue
                if target is None or target[1] in allowed:
                    continue
                failures.append('%s:%d: includes "%s" of library %s, which %s does not '
                                'depend on' % (rel, number, m.group(1), target[1], lib))
    for failure in failures:
        print(failure)
    if failures:
        print('layer check: %d finding(s) against the stated graph' % len(failures))
        return 1
    print('layer check: %d libraries, every include follows the stated graph' % len(modules))
    return 0


if __name__ == '__main__':
    sys.exit(main())
