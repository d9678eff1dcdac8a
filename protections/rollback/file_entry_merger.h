// FileEntryMerger: the journal entries of a volume rollback folded into one
// entry per file (keyed by the whole 24-byte descriptor), in the order of
// each file's first entry, each carrying the OR of its file's reasons. An
// open-addressing table of 32-bit positions into the kept entries does the
// lookups, so a kept file costs its entry and two table slots at most.
// Used by the volume restore and its benchmark.
// Thread-safety: one merger per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protections/rollback/usn_reader.h"

namespace Rollback {

class FileEntryMerger {
 public:
  void Add(const SUsnFileEntry& entry);
  // The kept entries, first change first; the merger is empty afterwards.
  std::vector<SUsnFileEntry> Take();
  size_t FileCount() const { return files_.size(); }
  // The bytes the merger holds now (kept entries and table).
  size_t MemoryBytes() const {
    return files_.capacity() * sizeof(SUsnFileEntry) + slots_.capacity() * sizeof(uint32_t);
  }

 private:
  void Grow();
  std::vector<SUsnFileEntry> files_;
  std::vector<uint32_t> slots_;  // position + 1 in files_, 0 for a free slot
};

}  // namespace Rollback
