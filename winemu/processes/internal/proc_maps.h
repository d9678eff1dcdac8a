// The reader of /proc/<pid>/maps that the remote memory queries, the mapped
// file names and the module snapshots are built from. Nothing outside the
// Windows layer includes this header. Thread-safety: no state is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu::internal {

// One line of the maps file.
struct ProcMapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool read = false;
  bool write = false;
  bool execute = false;
  bool shared = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string path;  // the Linux path of a file mapping; empty for anonymous memory
  // A file mapping of a file that also has an executable mapping in the
  // process: a part of a loaded image (code, read-only data, data).
  bool image = false;
};

// Every mapping of the process in address order; false when the maps file
// cannot be read (the process has gone or is not ours to read).
bool ReadProcMaps(DWORD pid, std::vector<ProcMapping>* mappings);

// The mapping that holds `address` or, when none does, the first one
// after it, asked of the kernel for that address alone (the maps file's
// PROCMAP_QUERY control) instead of reading every line. Its image flag
// comes from the mappings of the same file right before and after it (the
// segments of a loaded image lie next to each other). kFound, kNone (no
// mapping at or after the address) or kUnsupported (a kernel without the
// control, or maps that cannot be opened: the caller reads the file).
enum class MappingQuery { kFound, kNone, kUnsupported };
MappingQuery QueryProcMapping(DWORD pid, uint64_t address, ProcMapping* mapping);
// The same through an open maps file of the process (`maps_fd`, which the
// caller keeps, from OpenProcMaps of memory/map_query.h): the kernel answers
// from the live address space each time, so a descriptor kept for many
// queries sees every change. kUnsupported also once the process has gone.
MappingQuery QueryProcMappingAt(int maps_fd, uint64_t address, ProcMapping* mapping);

// The PAGE_* protection of a mapping.
DWORD MappingProtection(const ProcMapping& mapping);

}  // namespace winemu::internal
