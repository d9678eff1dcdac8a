#!/usr/bin/env python3
"""Builds the PE fixtures of the file-information tests, with no SDK.

Real DLLs come from clang-14 (--target=<arch>-pc-windows-msvc) with
lld-link, import libraries from llvm-dlltool, resources from llvm-rc, and a
second toolchain's layout from MinGW-w64 gcc. Layouts no linker writes on
demand (a Rich header, an NB10 CodeView record, an overlay with a
certificate table) are byte patches of those DLLs.

Usage: make_fixtures.py <source dir> <output dir>
Writes the DLLs and a file "fixtures.txt" listing them with the
architecture value the analysis must report. When a tool is missing it
writes "MISSING" with the reason instead, and the tests skip.
"""
import os
import shutil
import struct
import subprocess
import sys

LLVM = '/usr/lib/llvm-14/bin'


def tool(*names):
    for name in names:
        for folder in (LLVM, '/usr/bin'):
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK):
                return path
        found = shutil.which(name)
        if found:
            return found
    return None


def run(*args, cwd):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError('%s failed:\n%s%s' % (' '.join(args), result.stdout, result.stderr))


# The arguments each import takes on x86, for the stdcall decoration of the
# 32-bit import libraries.
STDCALL_BYTES = {'GetTickCount': 0, 'Sleep': 4, 'closesocket': 8, 'WSAStartup': 8,
                 'SysAllocString': 4, 'OaRareCall': 0}

ARCHES = [  # name, clang target, lld machine, dlltool machine, architecture, with hybrid pointer
    ('x64', 'x86_64', 'x64', 'i386:x86-64', 3, 5),
    ('arm64', 'aarch64', 'arm64', 'arm64', 4, 6),
    ('x86', 'i686', 'x86', 'i386', 1, 7),
]


def import_def(src, work, name, x86):
    lines = open(os.path.join(src, name + '.def')).read().splitlines()
    out = []
    for line in lines:
        parts = line.split()
        if x86 and parts and parts[0] in STDCALL_BYTES:
            parts[0] = '%s@%d' % (parts[0], STDCALL_BYTES[parts[0]])
        out.append('  ' + ' '.join(parts) if line.startswith(' ') else ' '.join(parts))
    path = os.path.join(work, name + '.def')
    open(path, 'w').write('\n'.join(out) + '\n')
    return path


def build_clang(src, out, work, listing):
    clang, lld, dlltool, rc = (tool('clang-14', 'clang'), tool('lld-link-14', 'lld-link'),
                               tool('llvm-dlltool-14', 'llvm-dlltool'), tool('llvm-rc-14', 'llvm-rc'))
    if not all((clang, lld, dlltool, rc)):
        return 'clang-14, lld-link, llvm-dlltool and llvm-rc are needed (apt-get install clang-14 lld-14)'
    run(rc, '-no-preprocess', '-fo', os.path.join(work, 'fixture.res'),
        os.path.join(src, 'fixture.rc'), cwd=work)
    for name, target, machine, dllmachine, arch, hybrid in ARCHES:
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        triple = target + '-pc-windows-msvc'
        run(clang, '--target=' + triple, '-O1', '-c', os.path.join(src, 'fixture.c'), '-o',
            'fixture.obj', cwd=d)
        run(clang, '--target=' + triple, '-O1', '-c', os.path.join(src, 'chpe.c'), '-o',
            'chpe.obj', cwd=d)
        libs = []
        for lib in ('kernel32', 'ws2_32', 'oleaut32'):
            definition = import_def(src, d, lib, name == 'x86')
            args = [dlltool, '-m', dllmachine, '-d', definition, '-l', lib + '.lib']
            if name == 'x86':
                args.append('-k')
            run(*args, cwd=d)
            libs.append(lib + '.lib')
        common = [lld, '/dll', '/noentry', '/nodefaultlib', '/machine:' + machine,
                  '/def:' + os.path.join(src, 'fixture.def')]
        if name == 'x86':
            common.append('/safeseh:no')
        dll = 'fixture_%s.dll' % name
        common.append('/implib:' + os.path.join(d, 'fixture.lib'))
        run(*common, '/out:' + os.path.join(out, dll), '/debug', '/pdb:' + os.path.join(d, 'Fixture.pdb'),
            'fixture.obj', os.path.join(work, 'fixture.res'), *libs, cwd=d)
        listing.append((dll, arch))
        hybrid_dll = 'fixture_%s_hybrid.dll' % name
        run(*common, '/out:' + os.path.join(out, hybrid_dll), 'fixture.obj', 'chpe.obj', *libs, cwd=d)
        listing.append((hybrid_dll, hybrid))
    return None


def build_mingw(src, out, work, listing):
    for name, compiler, arch in (('mingw_x64', 'x86_64-w64-mingw32-gcc', 3),
                                 ('mingw_x86', 'i686-w64-mingw32-gcc', 1)):
        gcc = tool(compiler)
        if gcc is None:
            return '%s is needed (apt-get install gcc-mingw-w64-x86-64 gcc-mingw-w64-i686)' % compiler
        dll = name + '.dll'
        run(gcc, '-shared', '-O1', '-s', '-o', os.path.join(out, dll), os.path.join(src, 'mingw.c'),
            '-luser32', cwd=work)
        listing.append((dll, arch))
    return None


class Image:
    def __init__(self, path):
        self.data = bytearray(open(path, 'rb').read())
        self.nt = struct.unpack_from('<I', self.data, 60)[0]
        self.sections = struct.unpack_from('<H', self.data, self.nt + 6)[0]
        self.optional_size = struct.unpack_from('<H', self.data, self.nt + 20)[0]
        magic = struct.unpack_from('<H', self.data, self.nt + 24)[0]
        self.directories = self.nt + (136 if magic == 0x20B else 120)

    def directory(self, index):
        return struct.unpack_from('<II', self.data, self.directories + 8 * index)

    def set_directory(self, index, rva, size):
        struct.pack_into('<II', self.data, self.directories + 8 * index, rva, size)

    def section_headers(self):
        first = self.nt + 24 + self.optional_size
        return [first + 40 * i for i in range(self.sections)]

    def rva_to_offset(self, rva):
        for h in self.section_headers():
            va, raw_size, raw = struct.unpack_from('<III', self.data, h + 12)
            if va <= rva < va + raw_size:
                return raw + rva - va
        raise ValueError('rva %x in no section' % rva)

    def save(self, path):
        open(path, 'wb').write(self.data)


def add_rich(image):
    """Moves the NT headers down and writes a Rich header in the DOS stub."""
    key = 0x5EED1234
    values = [(0x01045D5A, 3), (0x00FF7809, 12), (0x01037809, 1)]
    words = [0x536E6144 ^ key, key, key, key]
    for compid, count in values:
        words += [compid ^ key, count ^ key]
    words += [0x68636952, key]
    rich = struct.pack('<%dI' % len(words), *words)
    start = 0x80
    new_nt = (start + len(rich) + 7) & ~7
    end = image.section_headers()[-1] + 40
    first_raw = min(struct.unpack_from('<I', image.data, h + 20)[0] for h in image.section_headers()
                    if struct.unpack_from('<I', image.data, h + 20)[0])
    shift = new_nt - image.nt
    if shift < 0 or end + shift > first_raw:
        raise RuntimeError('no room for a Rich header')
    block = bytes(image.data[image.nt:end])
    image.data[image.nt:end] = bytes(end - image.nt)
    image.data[new_nt:new_nt + len(block)] = block
    image.data[start:start + len(rich)] = rich
    struct.pack_into('<I', image.data, 60, new_nt)
    return Image.__new__(Image), values


def patch_nb10(image, pdb_path):
    rva, size = image.directory(6)
    entries = image.rva_to_offset(rva)
    for i in range(size // 28):
        entry = entries + 28 * i
        kind, data_size, data_rva, pointer = struct.unpack_from('<IIII', image.data, entry + 12)
        if kind != 2:
            continue
        if image.data[pointer:pointer + 4] != b'RSDS':
            raise RuntimeError('no RSDS record')
        record = b'NB10' + struct.pack('<III', 0, 0x5F000000, 7) + pdb_path + b'\0'
        if len(record) > data_size:
            raise RuntimeError('NB10 record does not fit')
        image.data[pointer:pointer + data_size] = record + bytes(data_size - len(record))
        return
    raise RuntimeError('no CodeView entry')


def add_overlay_and_certificate(image):
    image.data += b'OVERLAY text that follows the last section. ' * 2
    while len(image.data) % 8:
        image.data += b' '
    blob = bytes([0x30, 0x82, 0x01, 0x00]) + bytes(range(60))
    certificate = struct.pack('<IHH', 8 + len(blob), 0x200, 2) + blob
    offset = len(image.data)
    image.data += certificate
    image.set_directory(4, offset, len(certificate))


def main():
    src, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    for stale in os.listdir(out):
        os.remove(os.path.join(out, stale)) if os.path.isfile(os.path.join(out, stale)) else None
    work = os.path.join(out, 'work')
    os.makedirs(work, exist_ok=True)
    listing = []
    try:
        missing = build_clang(src, out, work, listing) or build_mingw(src, out, work, listing)
        if not missing:
            base = os.path.join(out, 'fixture_x64.dll')
            rich = Image(base)
            add_rich(rich)
            rich.save(os.path.join(out, 'patched_rich.dll'))
            listing.append(('patched_rich.dll', 3))
            nb10 = Image(base)
            patch_nb10(nb10, b'C:\\Work\\Fixture.pdb')
            nb10.save(os.path.join(out, 'patched_nb10.dll'))
            listing.append(('patched_nb10.dll', 3))
            overlay = Image(base)
            add_overlay_and_certificate(overlay)
            overlay.save(os.path.join(out, 'patched_overlay.dll'))
            listing.append(('patched_overlay.dll', 3))
    except (RuntimeError, OSError) as error:
        missing = str(error)
    shutil.rmtree(work, ignore_errors=True)
    if missing:
        open(os.path.join(out, 'MISSING'), 'w').write(missing + '\n')
        return 0
    with open(os.path.join(out, 'fixtures.txt'), 'w') as f:
        for name, arch in listing:
            f.write('%s\t%d\n' % (name, arch))
    return 0


if __name__ == '__main__':
    sys.exit(main())
