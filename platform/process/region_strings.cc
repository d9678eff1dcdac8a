#include "platform/process/region_strings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "platform/process/process_modules.h"
#include "winemu/processes/memory/process_memory.h"

namespace PlatformProcesses {

namespace {

// Copies of the strings appended are kept in blocks of this size (a string
// is never longer than kMaxRegionString, so one always fits).
constexpr size_t kBlockBytes = 64 * 1024;

// 1 for tab and 0x20-0x7E.
constexpr std::array<uint8_t, 256> MakePrintableTable() {
  std::array<uint8_t, 256> table{};
  table['\t'] = 1;
  for (int c = 0x20; c <= 0x7E; ++c) table[static_cast<size_t>(c)] = 1;
  return table;
}
constexpr std::array<uint8_t, 256> kPrintable = MakePrintableTable();

inline uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// A fast hash of a short text, eight bytes a round.
uint64_t HashText(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    hash = (hash ^ Load64(p + i)) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, size - i);
  hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 29);
}

}  // namespace

RegionStringCollector::RegionStringCollector(Quorvel::QuorvelMap& target, std::string_view key,
                                             bool defer)
    : target_(target), key_(key), defer_(defer) {}

RegionStringCollector::~RegionStringCollector() = default;

std::string_view RegionStringCollector::Keep(std::string_view text) {
  if (blocks_.empty() || kBlockBytes - blockUsed_ < text.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::memcpy(at, text.data(), text.size());
  blockUsed_ += text.size();
  return std::string_view(at, text.size());
}

bool RegionStringCollector::Seen(std::string_view text) {
  // Kept at most half full, so a probe ends soon at an empty slot; the
  // position comes from the tag's 22 hash bits (beyond four million slots
  // probes only grow longer), so growing never reads a string again.
  if ((taken_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> larger(slots_.empty() ? 1024 : slots_.size() * 2);
    const size_t mask = larger.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.index == 0) continue;
      size_t at = static_cast<size_t>(slot.tag >> 10) & mask;
      while (larger[at].index != 0) at = (at + 1) & mask;
      larger[at] = slot;
    }
    slots_.swap(larger);
  }
  const uint32_t tag = (static_cast<uint32_t>(HashText(text) >> 32) & ~uint32_t{0x3FF}) |
                       static_cast<uint32_t>(text.size() & 0x3FF);
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(tag >> 10) & mask;
  while (slots_[at].index != 0) {
    const Slot& slot = slots_[at];
    if (slot.tag == tag) {
      const std::string_view kept = taken_[slot.index - 1];
      if (kept.size() == text.size() && std::memcmp(kept.data(), text.data(), text.size()) == 0) {
        return true;
      }
    }
    at = (at + 1) & mask;
  }
  const std::string_view copy = Keep(text);
  taken_.push_back(copy);
  slots_[at] = Slot{tag, static_cast<uint32_t>(taken_.size())};
  return false;
}

NimboStatus RegionStringCollector::Append(std::string_view text) {
  if (list_ == nullptr) {
    const NimboStatus status = target_.GetVectorForAppend(key_, list_);
    if (status != kStatusSuccess) return TK_FAIL(status);
  }
  // The text is printable ASCII, so valid UTF-8; only quotes, backslashes
  // and tabs need escaping in the document's JSON form.
  const bool needs_escape = StringLib::JsonEscapeExtra(text.data(), text.size()) != 0;
  (void)list_->AppendStringMoved(std::string(text), needs_escape);  // always 0
  return kStatusSuccess;
}

NimboStatus RegionStringCollector::Emit(std::string_view text) {
  if (!defer_) {
    // The list is checked before the string counts as taken, so that a
    // key holding another kind takes nothing.
    if (list_ == nullptr) {
      const NimboStatus status = target_.GetVectorForAppend(key_, list_);
      if (status != kStatusSuccess) return TK_FAIL(status);
    }
  }
  if (Seen(text)) return kStatusSuccess;
  if (!defer_) TK_RETURN_IF_ERROR(Append(text));
  appendedBytes_ += text.size();
  return kStatusSuccess;
}

NimboStatus RegionStringCollector::AppendKept(size_t skip_from, size_t skip_to) {
  if (!defer_) return kStatusSuccess;
  for (size_t k = 0; k < taken_.size(); ++k) {
    if (k >= skip_from && k < skip_to) continue;
    TK_RETURN_IF_ERROR(Append(taken_[k]));
  }
  return kStatusSuccess;
}

NimboStatus RegionStringCollector::Scan(const uint8_t* data, size_t size) {
  char wide[kMaxRegionString];
  size_t i = 0;
  while (i < size) {
    const uint8_t c = data[i];
    if (c == 0) {
      // Zero pages are the common case of committed memory: skip them a
      // word at a time.
      ++i;
      while (i + 8 <= size && Load64(data + i) == 0) i += 8;
      continue;
    }
    if (!kPrintable[c]) {
      ++i;
      continue;
    }
    if (i + 1 < size && data[i + 1] == 0) {
      // UTF-16LE: printable characters each followed by a zero byte.
      size_t j = i;
      while (j + 1 < size && kPrintable[data[j]] && data[j + 1] == 0) j += 2;
      const size_t count = (j - i) / 2;
      if (count >= kMinRegionString && count <= kMaxRegionString) {
        for (size_t k = 0; k < count; ++k) wide[k] = static_cast<char>(data[i + 2 * k]);
        TK_RETURN_IF_ERROR(Emit(std::string_view(wide, count)));
      }
      i = j;
      continue;
    }
    size_t j = i + 1;
    while (j < size && kPrintable[data[j]]) ++j;
    const size_t length = j - i;
    if (length >= kMinRegionString && length <= kMaxRegionString) {
      TK_RETURN_IF_ERROR(Emit(std::string_view(reinterpret_cast<const char*>(data + i), length)));
    } else if (length < kMinRegionString && j < size && data[j] == 0) {
      // A short run that ends in a zero byte: its last character may start
      // a UTF-16 string ("ab" before "c\0d\0e\0f\0g\0").
      i = j - 1;
      continue;
    }
    i = j;
  }
  return kStatusSuccess;
}

NimboStatus ExtractRegionStrings(winemu::HANDLE process, const std::vector<uint64_t>& bases,
                                 RegionStringCollector& collector, const KnownRegionBytes* known) {
  if (process == nullptr || process == winemu::INVALID_HANDLE_VALUE) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  NimboStatus result = kStatusSuccess;
  try {
    std::vector<uint8_t> bytes;
    for (const uint64_t base : bases) {
      winemu::MEMORY_BASIC_INFORMATION region{};
      if (winemu::VirtualQueryEx(process, base, &region, sizeof(region)) == 0) {
        TK_TRACE_CLEANUP(kStatusExternalFailure);
        continue;
      }
      if (region.State != winemu::MEM_COMMIT || region.RegionSize > kStringRegionLimit) continue;
      const uint64_t start = reinterpret_cast<uintptr_t>(region.BaseAddress);
      const size_t length = region.RegionSize;
      const uint8_t* scan = nullptr;
      size_t scan_size = 0;
      if (known != nullptr && known->data != nullptr && start >= known->address &&
          start - known->address <= known->size &&
          length <= known->size - (start - known->address)) {
        scan = known->data + (start - known->address);
        scan_size = length;
      } else {
        const NimboStatus status =
            ReadRemoteMemory(process, start, bytes, length, /*zero_fill=*/true, /*strict=*/false);
        if (status != kStatusSuccess) {
          TK_TRACE_CLEANUP(status);
          continue;
        }
        scan = bytes.data();
        scan_size = bytes.size();
      }
      result = collector.Scan(scan, scan_size);
      if (result != kStatusSuccess) break;
    }
  } catch (const std::bad_alloc&) {
    result = TK_FAIL(kStatusOutOfMemory);
  }
  return result;
}

NimboStatus ExtractRegionStrings(winemu::HANDLE process, const std::vector<uint64_t>& bases,
                                 Quorvel::QuorvelMap& target, uint64_t& total,
                                 const KnownRegionBytes* known) {
  total = 0;
  RegionStringCollector collector(target, "strings");
  const NimboStatus result = ExtractRegionStrings(process, bases, collector, known);
  total = collector.AppendedBytes();
  return result;
}

}  // namespace PlatformProcesses
