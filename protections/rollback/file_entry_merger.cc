// The merge of journal entries per file.
#include "protections/rollback/file_entry_merger.h"

#include <cstring>

namespace Rollback {
namespace {

bool SameFile(const SUsnFileEntry& a, const SUsnFileEntry& b) {
  return std::memcmp(&a.descriptor, &b.descriptor, sizeof(a.descriptor)) == 0;
}

uint64_t HashOf(const SUsnFileEntry& entry) {
  uint64_t words[3];
  std::memcpy(words, &entry.descriptor, sizeof(words));
  uint64_t h = words[0] * 0x9E3779B97F4A7C15ull;
  h ^= (words[1] + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= (words[2] + 0x85EBCA77C2B2AE63ull) * 0x165667B19E3779F9ull;
  return h ^ (h >> 29);
}

}  // namespace

void FileEntryMerger::Grow() {
  const size_t capacity = slots_.empty() ? 1024 : slots_.size() * 2;
  std::vector<uint32_t> slots(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < files_.size(); ++i) {
    size_t at = HashOf(files_[i]) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_.swap(slots);
}

void FileEntryMerger::Add(const SUsnFileEntry& entry) {
  // At most half the slots are used, so a probe always meets a free one.
  if ((files_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t at = HashOf(entry) & mask;
  while (slots_[at] != 0) {
    SUsnFileEntry& known = files_[slots_[at] - 1];
    if (SameFile(known, entry)) {
      known.reason |= entry.reason;
      return;
    }
    at = (at + 1) & mask;
  }
  files_.push_back(entry);
  slots_[at] = static_cast<uint32_t>(files_.size());
}

std::vector<SUsnFileEntry> FileEntryMerger::Take() {
  std::vector<SUsnFileEntry> out;
  out.swap(files_);
  slots_.clear();
  slots_.shrink_to_fit();
  return out;
}

}  // namespace Rollback
