#!/usr/bin/env python3
# Reads ThreadSanitizer logs and prints the races whose two accesses are in
# this tree's code, by the first frame of each access inside the tree.
# Reports with a frame in gRPC, protobuf, abseil, OpenSSL or librdkafka are
# left out: those libraries are not built with the sanitizer, so their own
# synchronisation is invisible to it. Exit status 1 when any race is left.
#   scripts/tsan_product_races.py LOG... (SHOW=N prints the first N reports)
import collections
import os
import re
import sys
lib = re.compile(r'libgrpc|libcrypto|libssl|grpcpp|google/protobuf|libupb|libabsl|librdkafka|libprotobuf|libgpr|include/grpc|absl::|grpc_core|grpc_|libstdc\+\+')
out = collections.Counter()
examples = {}
for f in sys.argv[1:]:
    text = open(f, errors='replace').read()
    for block in text.split('==================')[1:]:
        if 'WARNING: ThreadSanitizer' not in block: continue
        kind = re.search(r'WARNING: ThreadSanitizer: ([^\(\n]+)', block).group(1).strip()
        parts = re.split(r'\n  (?=Previous |Read |Write |Atomic |Mutex |Thread |Location )', block)
        keys = []; libby = False
        for st in [p for p in parts if re.match(r'(Previous )?(read|write|Read|Write|Atomic|atomic)', p)][:2]:
            first = None
            for line in re.findall(r'#\d+ .*', st):
                if 'libsanitizer' in line: continue
                if lib.search(line): libby = True; break
                m = re.search(r' (\.\./\S+)', line)
                if m: first = m.group(1); break
            keys.append(first)
        if libby: continue
        key = (kind, tuple(keys))
        out[key] += 1
        examples.setdefault(key, block[:2500])
for k, v in out.most_common(): print(v, k)
if os.environ.get('SHOW'):
    for k,_ in out.most_common(int(os.environ['SHOW'])):
        print('\n==== ', k); print(examples[k])

sys.exit(1 if out else 0)
