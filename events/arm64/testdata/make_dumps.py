#!/usr/bin/env python3
"""Builds the aarch64 objects of frames.c and disassembles them twice.

clang-14 (--target=aarch64-pc-windows-msvc) and aarch64-linux-gnu-gcc
compile frames.c at -O0 and -O2. llvm-objdump-14 disassembles every
object; the code words it shows are written to a bare file that
aarch64-linux-gnu-objdump disassembles too (GNU objdump does not read the
Windows object format), so both disassemblers see the same words.

It also builds unwind_target.c (beside frames.c) into the static aarch64
Linux program "unwind_target" that the stack tests run under qemu-aarch64,
with its symbol table (name, address, size) in "unwind_target.syms".

Usage: make_dumps.py <frames.c> <output dir>
Writes <name>.llvm.dump and <name>.gnu.dump per object. When a tool is
missing it writes "MISSING" with the reason instead, and the tests skip.
"""
import os
import re
import shutil
import struct
import subprocess
import sys

TOOLS = ['clang-14', 'aarch64-linux-gnu-gcc', 'aarch64-linux-gnu-nm', 'llvm-objdump-14',
         'aarch64-linux-gnu-objdump']
LINE = re.compile(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){4})')


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError('%s failed:\n%s%s' % (' '.join(args), result.stdout, result.stderr))
    return result.stdout


def main():
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for tool in TOOLS:
        if shutil.which(tool) is None:
            open(os.path.join(out, 'MISSING'), 'w').write('%s is not installed\n' % tool)
            return
    for opt in ('O0', 'O2'):
        objects = [
            (['clang-14', '--target=aarch64-pc-windows-msvc'], 'win_%s.obj' % opt),
            (['aarch64-linux-gnu-gcc', '-fno-pic'], 'linux_%s.o' % opt),
        ]
        for compiler, name in objects:
            obj = os.path.join(out, name)
            run(compiler + ['-' + opt, '-c', src, '-o', obj])
            base = name.split('.')[0]
            dump = run(['llvm-objdump-14', '-d', obj])
            open(os.path.join(out, base + '.llvm.dump'), 'w').write(dump)
            words = b''
            for line in dump.splitlines():
                match = LINE.match(line)
                if match:
                    words += bytes(int(b, 16) for b in match.group(2).split())
            raw = os.path.join(out, base + '.words')
            open(raw, 'wb').write(words)
            gnu = run(['aarch64-linux-gnu-objdump', '-b', 'binary', '-m', 'aarch64', '-D', raw])
            open(os.path.join(out, base + '.gnu.dump'), 'w').write(gnu)
            os.remove(obj)
    target = os.path.join(out, 'unwind_target')
    run(['aarch64-linux-gnu-gcc', '-O0', '-static', '-fno-omit-frame-pointer',
         os.path.join(os.path.dirname(src), 'unwind_target.c'), '-o', target])
    symbols = run(['aarch64-linux-gnu-nm', '-S', '--defined-only', target])
    with open(target + '.syms', 'w') as syms:
        for line in symbols.splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[2] in 'Tt':
                syms.write('%s %s %s\n' % (parts[3], parts[0], parts[1]))


if __name__ == '__main__':
    main()
