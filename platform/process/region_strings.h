// The printable strings of another process's memory: the alerts about code
// in suspicious memory list the text found in the region's allocation (the
// list "strings" of the region map), which often names what the code is
// (commands, addresses, paths, messages). ExtractRegionStrings reads each
// region of a list through the process handle and appends every string it
// has not appended before during the call; RegionStringCollector is the
// scanner behind it, for bytes the caller holds already.
//
// A printable string is a run of at least 5 characters from tab and the
// printable ASCII range 0x20-0x7E, either one byte per character or UTF-16LE
// (the same characters, each followed by a zero byte; listed as its
// one-byte text). A run longer than 512 characters is data rather than text
// (a table, an encoded blob) and is not listed at all; nor are regions that
// are not committed or are larger than 32 MiB.
//
// Callers: the memory-region fields of alerts (rules/alerts/memory/memory_region.h).
// Thread-safety: no shared state; a collector and its target map are used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"

namespace Quorvel {
class QuorvelMap;
class QuorvelVector;
}  // namespace Quorvel

namespace PlatformProcesses {

// Regions larger than this are not scanned.
inline constexpr uint64_t kStringRegionLimit = 33554432;
// The shortest and the longest string listed, in characters (= bytes of the
// listed text).
inline constexpr size_t kMinRegionString = 5;
inline constexpr size_t kMaxRegionString = 512;

// Collects the new printable strings of the bytes it is shown, in the order
// they lie in the bytes, into the list `key` of the target map. A string is
// taken at most once per collector, whichever form (one-byte or UTF-16) it
// was found in. The target map must outlive the collector, and nothing
// else may change the list while the collector appends to it.
//
// A deferring collector appends nothing while it scans: it keeps the
// strings (Strings()) until AppendKept puts them into the list, leaving out
// a range of them. A caller that cuts the list to a size appends only what
// stays, instead of appending everything and rewriting the list.
class RegionStringCollector {
 public:
  RegionStringCollector(Quorvel::QuorvelMap& target, std::string_view key, bool defer = false);
  ~RegionStringCollector();
  RegionStringCollector(const RegionStringCollector&) = delete;
  RegionStringCollector& operator=(const RegionStringCollector&) = delete;

  // Scans `size` bytes at `data`. Unless deferring, the list is created with
  // the first string appended (a scan that finds none leaves the map as it
  // was). 0, or kStatusInvalidType when the key holds something other than
  // a list (nothing appended then). May throw std::bad_alloc.
  [[nodiscard]] NimboStatus Scan(const uint8_t* data, size_t size);

  // A deferring collector's strings in the order found; they stay valid
  // while the collector lives. Empty for one that appends as it scans.
  const std::vector<std::string_view>& Strings() const { return defer_ ? taken_ : kNone; }
  // Appends the deferred strings except those at positions [skip_from,
  // skip_to), in order. 0, or kStatusInvalidType as for Scan. May throw
  // std::bad_alloc.
  [[nodiscard]] NimboStatus AppendKept(size_t skip_from, size_t skip_to);

  // The sum of the byte lengths of the strings taken so far (appended, or
  // kept when deferring).
  uint64_t AppendedBytes() const { return appendedBytes_; }
  size_t AppendedCount() const { return taken_.size(); }

 private:
  // One slot of the open-addressing set of the strings taken: 32 bits of
  // the string's hash with its length in the low 10 (a string is at most 512
  // bytes), and one more than its position in taken_ (0: empty slot). Eight
  // bytes: a region holds up to a few hundred thousand distinct strings and
  // every probe is a cache miss, so the smaller the set the faster the scan.
  struct Slot {
    uint32_t tag = 0;
    uint32_t index = 0;
  };

  NimboStatus Emit(std::string_view text);
  NimboStatus Append(std::string_view text);
  // true when text was taken before; otherwise remembers its copy.
  bool Seen(std::string_view text);
  // A copy of text kept for the life of the collector (the set and the
  // deferred list refer to it after the scanned bytes are gone).
  std::string_view Keep(std::string_view text);

  Quorvel::QuorvelMap& target_;
  std::string key_;
  bool defer_ = false;
  Quorvel::QuorvelVector* list_ = nullptr;
  static inline const std::vector<std::string_view> kNone;
  std::vector<Slot> slots_;
  // Every string taken, in order (the copies kept in blocks_).
  std::vector<std::string_view> taken_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = 0;
  uint64_t appendedBytes_ = 0;
};

// Bytes that the caller has read already (`size` bytes from `address`, for
// example a whole allocation), so that the regions they cover are not read a
// second time.
struct KnownRegionBytes {
  uint64_t address = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// For each base address in turn: queries the region there (VirtualQueryEx)
// and, when it is committed and at most 32 MiB, reads it whole (unreadable
// pages as zeros) and appends its new strings to the list "strings" of
// `target`. A region that cannot be queried or read is skipped (traced).
// A region that `known` covers whole, as the query gives it, is scanned from
// those bytes instead of a read.
// `total` receives the sum of the byte lengths appended by this call, also
// when the call fails part way. 0; kStatusInvalidParameter for a null or
// INVALID_HANDLE_VALUE process handle; kStatusInvalidType when "strings"
// holds something other than a list; kStatusOutOfMemory when memory runs
// out (the strings appended before stay).
[[nodiscard]] NimboStatus ExtractRegionStrings(winemu::HANDLE process,
                                               const std::vector<uint64_t>& bases,
                                               Quorvel::QuorvelMap& target, uint64_t& total,
                                               const KnownRegionBytes* known = nullptr);

// The same scan into a collector of the caller's (a deferring one, say):
// 0; kStatusInvalidParameter for an unusable handle; the collector's
// failure; kStatusOutOfMemory.
[[nodiscard]] NimboStatus ExtractRegionStrings(winemu::HANDLE process,
                                               const std::vector<uint64_t>& bases,
                                               RegionStringCollector& collector,
                                               const KnownRegionBytes* known = nullptr);

}  // namespace PlatformProcesses
