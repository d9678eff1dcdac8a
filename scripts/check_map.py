#!/usr/bin/env python3
"""Checks that the map of the tree stays a map.

`docs/architecture.md` and the README of every folder (the top README
aside, which is the tree's front page) say where things are; detail belongs
in the code's own comments. A line of more than 300 characters, or a table
cell of more than 300, is detail that grew into the map: the check names
each one and fails (exit 1). Run from anywhere: `scripts/check_map.py [tree root]`.
"""
import os
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))
LIMIT = 300
SKIPPED = ('.', 'build')


def map_files():
    yield 'docs/architecture.md'
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(SKIPPED))
        if rel != '.' and 'README.md' in filenames:
            yield os.path.join(rel, 'README.md').replace(os.sep, '/')


def cells(line):
    """The cells of a table row, or none for a line that is not one."""
    text = line.strip()
    if not text.startswith('|'):
        return []
    return [cell.strip() for cell in text.strip('|').split('|')]


def main():
    failures = []
    for rel in map_files():
        path = os.path.join(ROOT, rel)
        if not os.path.exists(path):
            continue
        for number, line in enumerate(open(path, encoding='utf-8'), 1):
            line = line.rstrip('\n')
            row = cells(line)
            if row:
                for cell in row:
                    if len(cell) > LIMIT:
                        failures.append('%s:%d: a table cell of %d characters (at most %d)' %
                                        (rel, number, len(cell), LIMIT))
            elif len(line) > LIMIT:
                failures.append('%s:%d: a line of %d characters (at most %d)' %
                                (rel, number, len(line), LIMIT))
    for failure in failures:
        print(failure)
    if failures:
        print('map check: %d line(s) or cell(s) over %d characters' % (len(failures), LIMIT))
        return 1
    print('map check: every line and table cell of the map is at most %d characters' % LIMIT)
    return 0


if __name__ == '__main__':
    sys.exit(main())
