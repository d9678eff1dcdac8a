// Name pattern lists: the wildcard lists of file names and registry paths
// that the service hands over by port command, compiled into match-ready
// entries, installed into one slot per list kind, and matched by the file
// and registry callbacks. "*" matches any run of characters, "?" one
// character; names are upper-cased before matching, patterns are taken as
// given (the service sends them upper-cased).
// Thread-safe: each slot has its own push lock; matchers hold it shared
// (through MatchActivePatterns), installation holds it exclusive only for
// the exchange of the slot pointer and frees the old list after it.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/driver_globals.h"

namespace windriver {

using kernelemu::NTSTATUS;

enum PatternListKind : uint32_t { kFileNamePatterns = 0, kRegistryPathPatterns = 1 };

inline constexpr uint32_t kMaxPatternSegments = 8;

// One literal part of a pattern (a counted string pointing into the list's
// copy of the payload) with whether it holds a question mark.
struct PatternPart {
  CountedString text;  // length in bytes
  bool present;
  bool has_question_mark;
};

struct PatternEntry {
  uint64_t value_a;
  uint64_t value_b;
  uint32_t minimum_length;  // bytes: the sum of the literal parts
  uint32_t segment_count;
  PatternPart whole;   // the pattern has no "*" (or is empty)
  PatternPart prefix;  // before the first "*"
  PatternPart suffix;  // after the last "*"
  PatternPart segments[kMaxPatternSegments];
};

// One pool block (tag "SNSR"): this header, then `capacity` entries; the
// entries point into `payload`, the list's own copy of the command payload.
struct PatternList {
  uint32_t capacity;
  uint32_t count;
  uint32_t kind;
  uint32_t payload_length;
  uint8_t* payload;
  PatternEntry* entries() { return reinterpret_cast<PatternEntry*>(this + 1); }
  const PatternEntry* entries() const { return reinterpret_cast<const PatternEntry*>(this + 1); }
};

// Validates the chain of records in `payload` and, with `list`, compiles
// them into its entries in match order. `record_count` (optional) gets
// the number of records. STATUS_INVALID_PARAMETER for a payload shorter
// than one record, a record or pattern outside the payload, or a pattern
// of more than 8 middle parts; STATUS_INSUFFICIENT_RESOURCES when the
// list's capacity is too small. The entries point into `payload`, which
// must outlive the list.
NTSTATUS CompilePatterns(const uint8_t* payload, uint32_t length, uint32_t* record_count,
                         PatternList* list);

// Counts, allocates, copies and compiles a whole list of `kind`; on
// success `*list` is the caller's (free it with FreePatternList).
NTSTATUS BuildPatternList(const uint8_t* payload, uint32_t length, uint32_t kind,
                          PatternList** list);
// Frees the payload copy, then the block; accepts null.
void FreePatternList(PatternList* list);

// Matches `name` against `list`: true with the values of the first entry
// that matches (entries whose process-and-values combination the process
// table saw within its window are passed over when `process_id` is not 0).
bool MatchPatterns(std::u16string_view name, const PatternList* list, uint64_t process_id,
                   uint32_t context, uint64_t* value_a, uint64_t* value_b);

// ---- The installed lists ------------------------------------------------

// Empties both slots, freeing their lists (port creation and release).
void ReleasePatternSlots();
// Puts `list` (may be null: clears) into the slot of its kind; the old list
// is freed after the slot's lock is released.
void InstallPatternList(uint32_t kind, PatternList* list);
// MatchPatterns against the installed list of `kind` under its lock shared;
// false when none is installed.
bool MatchActivePatterns(uint32_t kind, std::u16string_view name, uint64_t process_id,
                         uint32_t context, uint64_t* value_a, uint64_t* value_b);
// Entries of the installed list of `kind` (0 when none).
uint32_t ActivePatternCount(uint32_t kind);

}  // namespace windriver
