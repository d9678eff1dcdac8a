#!/usr/bin/python3
"""Writes the facts an independent PE reader (Debian's python3-pefile) finds
in each fixture, for the file-information tests to compare with their own.

Usage: pe_oracle.py <fixture dir>
For each DLL named in fixtures.txt writes <dll>.expected, one fact a line,
fields separated by tabs:
  machine <hex>, dll <0|1>, timestamp, entry, image_size, subsystem,
  linker <major> <minor>, os <major> <minor>, section <name> <va> <vsize>
  <raw> <raw size> <characteristics> <entropy>, import <dll> <function>,
  imphash <hex>, export <name>, resource <type/name/lang> <size>,
  rich <value>, version <lang> <code page> <key> <value>, debug <age> <path>.
Without pefile it writes nothing and the comparison is skipped.
"""
import os
import sys

try:
    import pefile
except ImportError:
    sys.exit(0)


def component(entry):
    if entry.name is not None:
        return 'N:' + str(entry.name)
    return str(entry.id)


def resources(pe):
    out = []

    def walk(entries, path):
        for entry in entries:
            here = path + [component(entry)]
            if hasattr(entry, 'directory'):
                walk(entry.directory.entries, here)
            elif hasattr(entry, 'data'):
                out.append(('/'.join(here), entry.data.struct.Size))

    if hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE'):
        walk(pe.DIRECTORY_ENTRY_RESOURCE.entries, [])
    return out


def facts(path):
    pe = pefile.PE(path)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    lines = [
        ('machine', '%x' % fh.Machine),
        ('dll', int(bool(fh.Characteristics & 0x2000))),
        ('timestamp', fh.TimeDateStamp),
        ('entry', oh.AddressOfEntryPoint),
        ('image_size', oh.SizeOfImage),
        ('subsystem', oh.Subsystem),
        ('linker', oh.MajorLinkerVersion, oh.MinorLinkerVersion),
        ('os', oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion),
    ]
    for s in pe.sections:
        name = s.Name.rstrip(b'\0').decode('latin-1')
        lines.append(('section', name, s.VirtualAddress, s.Misc_VirtualSize, s.PointerToRawData,
                      s.SizeOfRawData, s.Characteristics, '%.5f' % s.get_entropy()))
    for descriptor in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', []):
        for imp in descriptor.imports:
            name = imp.name.decode() if imp.name else 'ord%d' % imp.ordinal
            lines.append(('import', descriptor.dll.decode(), name))
    lines.append(('imphash', pe.get_imphash()))
    if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
        for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if symbol.name:
                lines.append(('export', symbol.name.decode()))
    for where, size in resources(pe):
        lines.append(('resource', where, size))
    if pe.RICH_HEADER is not None:
        for value in pe.RICH_HEADER.values:
            lines.append(('rich', value))
    for info in getattr(pe, 'FileInfo', []) or []:
        for block in info:
            if getattr(block, 'Key', b'') != b'StringFileInfo':
                continue
            for table in block.StringTable:
                lang = table.LangID.decode()
                for key, value in table.entries.items():
                    lines.append(('version', int(lang[:4], 16), int(lang[4:], 16), key.decode(),
                                  value.decode()))
    for entry in getattr(pe, 'DIRECTORY_ENTRY_DEBUG', []):
        record = entry.entry
        if record is None:
            continue
        if hasattr(record, 'PdbFileName'):
            name = record.PdbFileName.rstrip(b'\0').decode('latin-1')
            lines.append(('debug', record.Age, name))
    return lines


def main():
    folder = sys.argv[1]
    listing = os.path.join(folder, 'fixtures.txt')
    if not os.path.exists(listing):
        return 0
    for line in open(listing):
        name = line.split('\t')[0]
        with open(os.path.join(folder, name + '.expected'), 'w') as out:
            for fact in facts(os.path.join(folder, name)):
                out.write('\t'.join(str(v) for v in fact) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
