#!/usr/bin/env python3
# Reads ThreadSanitizer logs and prints the races whose two accesses are in
# this tree's code, keyed by the first frame of each access inside the tree
# (its sources, or the code the build generates from them). A frame is the
# tree's when its file lies under the tree's top (TK_TREE, by default the
# folder above this script) and not under /usr. Walking an access's stack
# from the top, a frame in gRPC, protobuf, abseil, OpenSSL or librdkafka
# met before any frame of the tree leaves the report out: those libraries are
# not built with the sanitizer, so their own synchronisation is invisible to
# it. The C++ runtime is not such a library: a std::thread's entry, a
# container's inline code and the C library are passed over, so a race
# between two std::threads of the tree is kept. Exit status 1 when any race
# is left.
#   scripts/tsan_product_races.py LOG... (SHOW=N prints the first N reports)
import collections
import os
import re
import sys

lib = re.compile(r'libgrpc|libcrypto|libssl|grpcpp|google/protobuf|libupb|libabsl|librdkafka|'
                 r'libprotobuf|libgpr|include/grpc|absl::|grpc_core|grpc_')
tree = os.path.realpath(os.environ.get('TK_TREE') or
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
# A frame names its file as `in function path:line[:column]` or, without
# symbols, `(module+offset)`; relative paths are the build's, from its folder.
frame_file = re.compile(r' (\S+?\.(?:cc|cpp|c|h|hpp|inc)):\d+')


def tree_file(line):
    """The frame's file when it is the tree's, else None."""
    m = frame_file.search(line)
    if not m:
        return None
    path = m.group(1)
    if path.startswith('/usr/') or '/include/c++/' in path:
        return None
    if path.startswith('../') or not path.startswith('/'):
        return path
    real = os.path.normpath(path)
    return os.path.relpath(real, tree) if real.startswith(tree + os.sep) else None


def judge(text):
    """The (kind, frames) key of each race of the log that is the tree's."""
    keys = []
    for block in text.split('==================')[1:]:
        if 'WARNING: ThreadSanitizer' not in block:
            continue
        kind = re.search(r'WARNING: ThreadSanitizer: ([^\(\n]+)', block).group(1).strip()
        parts = re.split(r'\n  (?=Previous |Read |Write |Atomic |Mutex |Thread |Location )', block)
        accesses = [p for p in parts if re.match(r'(Previous )?(read|write|Read|Write|Atomic|atomic)', p)]
        firsts = []
        libby = False
        for access in accesses[:2]:
            first = None
            for line in re.findall(r'#\d+ .*', access):
                if 'libsanitizer' in line or 'tsan_interceptors' in line:
                    continue
                first = tree_file(line)
                if first:
                    break
                if lib.search(line):
                    libby = True
                    break
            firsts.append(first)
        if libby or not any(firsts):
            continue
        keys.append((kind, tuple(firsts), block[:2500]))
    return keys


def main(paths):
    out = collections.Counter()
    examples = {}
    for path in paths:
        with open(path, errors='replace') as log:
            for kind, firsts, example in judge(log.read()):
                out[(kind, firsts)] += 1
                examples.setdefault((kind, firsts), example)
    for k, v in out.most_common():
        print(v, k)
    if os.environ.get('SHOW'):
        for k, _ in out.most_common(int(os.environ['SHOW'])):
            print('\n==== ', k)
            print(examples[k])
    return 1 if out else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
