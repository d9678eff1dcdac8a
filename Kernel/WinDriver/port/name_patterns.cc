/*
 * Compiles wildcard patterns sent by the service and matches names against the active list of each
 * of two kinds. A payload is first walked to validate and count its records, then copied and
 * compiled from the copy, because the compiled parts point into the payload instead of owning
 * their text. The entries are put in match order, since the first accepted entry decides the two
 * values returned. An installed list belongs to its slot: readers match under the shared lock, and
 * a replacement is swapped in under the exclusive lock before the old list is freed.
 */
#include "Kernel/WinDriver/port/name_patterns.h"

#include <cstring>
#include <utility>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

// Names up to this many characters are upper-cased on the stack.
constexpr size_t kStackNameChars = 512;

// One active list with the lock that guards its pointer; a null list means that the kind has no
// patterns.
struct PatternSlot {
  PushLock lock;
  PatternList* list = nullptr;
};
PatternSlot g_slots[2];

size_t Chars(const PatternPart& part) { return part.text.length / 2; }

// Records start at offsets the service chose, so pattern characters may sit
// on odd addresses: they are always read bytewise.
char16_t CharAt(const char16_t* chars, size_t i) { return wire::Load<char16_t>(chars + i); }

// The part refers to the characters in place, so it is valid only as long as the payload is. The
// byte length fits in 16 bits because a record states its pattern size in 16 bits.
PatternPart MakePart(const char16_t* chars, size_t count) {
  PatternPart part{};
  part.present = true;
  part.text.buffer = const_cast<char16_t*>(chars);
  part.text.length = static_cast<uint16_t>(count * 2);
  part.text.maximum_length = part.text.length;
  for (size_t i = 0; i < count; ++i) {
    if (CharAt(chars, i) == u'?') part.has_question_mark = true;
  }
  return part;
}

// Compiles the `n` characters at `p` (an odd trailing byte of a record is
// not a character).
NTSTATUS CompileEntry(const char16_t* p, size_t n, PatternEntry* entry) {
  // n stands for no star found. For AB*CD*EF, first is 2 and last is 5, which gives the prefix AB,
  // the segment CD, the suffix EF and a minimum of 12 bytes.
  size_t first = n, last = n;
  for (size_t i = 0; i < n; ++i) {
    if (CharAt(p, i) != u'*') continue;
    if (first == n) first = i;
    last = i;
  }
  // A pattern without a star must match the whole name. An empty pattern also ends here and
  // matches only an empty name.
  if (first == n) {
    entry->whole = MakePart(p, n);
    entry->minimum_length = static_cast<uint32_t>(n * 2);
    return STATUS_SUCCESS;
  }
  size_t start = 0;
  // A leading "?" before a star adds nothing but a one-character minimum;
  // it is dropped.
  if (n >= 2 && CharAt(p, 0) == u'?' && CharAt(p, 1) == u'*') start = 1;
  uint32_t minimum = 0;
  if (CharAt(p, start) != u'*') {
    entry->prefix = MakePart(p + start, first - start);
    minimum += entry->prefix.text.length;
  }
  if (CharAt(p, n - 1) != u'*') {
    entry->suffix = MakePart(p + last + 1, n - last - 1);
    minimum += entry->suffix.text.length;
  }
  size_t star = first;
  // Walks from star to star; the inner search needs no bound because a star is known to stand at
  // last. A lone star has first equal to last, so it gets no segment and a minimum of 0, and
  // matches every name.
  while (star < last) {
    size_t next = star + 1;
    while (CharAt(p, next) != u'*') ++next;
    if (entry->segment_count == kMaxPatternSegments) return STATUS_INVALID_PARAMETER;
    PatternPart& segment = entry->segments[entry->segment_count++];
    segment = MakePart(p + star + 1, next - star - 1);
    minimum += segment.text.length;
    star = next;
  }
  entry->minimum_length = minimum;
  return STATUS_SUCCESS;
}

// Whether entry `a` stays before entry `b` in match order.
bool StaysBefore(const PatternEntry& a, const PatternEntry& b) {
  return a.minimum_length > b.minimum_length || (a.suffix.present && !b.suffix.present) ||
         (a.prefix.present && !b.prefix.present);
}

// Comes before matching because the first hit wins. An entry keeps its place when it is longer, or
// has a suffix or a prefix the other lacks; a 4-byte entry with a suffix thus stays ahead of a
// 10-byte one without. Two entries equal in all three respects change places, so the later record
// is tried first.
void OrderEntries(PatternEntry* entries, uint32_t count) {
  for (uint32_t i = 0; i + 1 < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      if (!StaysBefore(entries[i], entries[j])) std::swap(entries[i], entries[j]);
    }
  }
}

// The caller must make sure that the name has as many characters left as the part. A question mark
// stands for exactly one character, and parts without one take the faster memcmp, which also copes
// with odd addresses.
bool PartEquals(const char16_t* name, const PatternPart& part) {
  const size_t n = Chars(part);
  if (!part.has_question_mark) return std::memcmp(name, part.text.buffer, n * 2) == 0;
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = CharAt(part.text.buffer, i);
    if (c != u'?' && c != name[i]) return false;
  }
  return true;
}

// Cuts the suffix and the prefix off the name first, then looks for the segments in order between
// them. For AB*CD*EF and ABXCDYEF the range left is 2 to 6, and CD is found at 3.
bool EntryMatches(const char16_t* name, size_t length, const PatternEntry& entry) {
  if (length * 2 < entry.minimum_length) return false;
  if (entry.whole.present) {
    return length == Chars(entry.whole) && PartEquals(name, entry.whole);
  }
  size_t position = 0, end = length;
  if (entry.suffix.present) {
    const size_t n = Chars(entry.suffix);
    if (end - position < n || !PartEquals(name + end - n, entry.suffix)) return false;
    end -= n;
  }
  if (entry.prefix.present) {
    const size_t n = Chars(entry.prefix);
    if (end - position < n || !PartEquals(name + position, entry.prefix)) return false;
    position += n;
  }
  for (uint32_t s = 0; s < entry.segment_count; ++s) {
    const PatternPart& segment = entry.segments[s];
    const size_t n = Chars(segment);
    bool found = false;
    // Positions whose first character cannot start the segment are passed
    // over without a comparison.
    const char16_t first = n != 0 ? CharAt(segment.text.buffer, 0) : u'?';
    // Taking the leftmost hit is enough: it leaves the most room for later segments, so an earlier
    // choice never has to be revised. An empty segment, as between two adjacent stars, matches at
    // once and moves nothing.
    for (size_t at = position; at + n <= end; ++at) {
      if (first != u'?' && name[at] != first) continue;
      if (PartEquals(name + at, segment)) {
        position = at + n;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Runs in two modes: without a list it only checks the record chain and counts, with a list it
// also fills the entries. The segment limit is therefore met only in the second mode, which can
// fail on a payload that passed the first.
NTSTATUS CompilePatterns(const uint8_t* payload, uint32_t length, uint32_t* record_count,
                         PatternList* list) {
  if (payload == nullptr || length < wire::kMinPatternRecordBytes) return STATUS_INVALID_PARAMETER;
  uint32_t count = 0;
  uint32_t offset = 0;
  for (;;) {
    // Offset never exceeds length, because next is checked against the remaining bytes before it
    // is added, so this subtraction cannot wrap.
    if (length - offset < wire::kMinPatternRecordBytes) return STATUS_INVALID_PARAMETER;
    const auto* record = wire::BodyAs<wire::PatternRecord>(payload + offset, length - offset);
    const std::span<const uint8_t> text =
        wire::TailOf<wire::PatternRecord>(payload + offset, length - offset);
    const uint16_t pattern_bytes = record->pattern_bytes;
    if (text.size() < pattern_bytes) return STATUS_INVALID_PARAMETER;
    if (list != nullptr) {
      // Keeps the fill within the entries allocated from the earlier count.
      if (list->count >= list->capacity) return STATUS_INSUFFICIENT_RESOURCES;
      PatternEntry* entry = &list->entries()[list->count];
      std::memset(entry, 0, sizeof *entry);
      entry->value_a = record->value_a;
      entry->value_b = record->value_b;
      const auto* chars = reinterpret_cast<const char16_t*>(text.data());
      if (NTSTATUS status = CompileEntry(chars, pattern_bytes / 2, entry); !NT_SUCCESS(status)) {
        return status;
      }
      ++list->count;
    }
    ++count;
    const uint32_t next = record->next;
    if (next == 0) break;
    // Each record must move forward past its own header, so a chain cannot
    // loop; reaching the end of the payload ends it.
    if (next < sizeof(wire::PatternRecord) || next > length - offset) {
      return STATUS_INVALID_PARAMETER;
    }
    offset += next;
    if (offset == length) break;
  }
  if (record_count != nullptr) *record_count = count;
  if (list != nullptr) OrderEntries(list->entries(), list->count);
  return STATUS_SUCCESS;
}

// On success the caller owns the list and hands it to InstallPatternList or FreePatternList; on
// failure the result stays null and nothing is left allocated.
NTSTATUS BuildPatternList(const uint8_t* payload, uint32_t length, uint32_t kind,
                          PatternList** out) {
  *out = nullptr;
  uint32_t count = 0;
  if (NTSTATUS status = CompilePatterns(payload, length, &count, nullptr); !NT_SUCCESS(status)) {
    return status;
  }
  // The header and its entries share one block, sized by the counting pass, and the block comes
  // zeroed, so count starts at 0.
  auto* list = static_cast<PatternList*>(
      ExAllocatePoolZero(sizeof(PatternList) + size_t{count} * sizeof(PatternEntry), kDriverTag));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* copy = static_cast<uint8_t*>(ExAllocatePoolZero(length, kDriverTag));
  if (copy == nullptr) {
    ExFreePoolWithTag(list, kDriverTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The entries will point into this copy, so the caller's payload is no longer needed after the
  // return.
  std::memcpy(copy, payload, length);
  list->capacity = count;
  list->kind = kind;
  list->payload = copy;
  list->payload_length = length;
  if (NTSTATUS status = CompilePatterns(copy, length, nullptr, list); !NT_SUCCESS(status)) {
    FreePatternList(list);
    return status;
  }
  *out = list;
  return STATUS_SUCCESS;
}

void FreePatternList(PatternList* list) {
  if (list == nullptr) return;
  if (list->payload != nullptr) ExFreePoolWithTag(list->payload, kDriverTag);
  ExFreePoolWithTag(list, kDriverTag);
}

// Returns the values of the first matching entry that is not a duplicate; when nothing matches,
// the two outputs are left untouched. Only the name is upper-cased, so patterns have to arrive in
// upper case.
bool MatchPatterns(std::u16string_view name, const PatternList* list, uint64_t process_id,
                   uint32_t context, uint64_t* value_a, uint64_t* value_b) {
  if (list == nullptr || list->count == 0) return false;
  char16_t stack[kStackNameChars];
  char16_t* upper = stack;
  if (name.size() > kStackNameChars) {
    upper = static_cast<char16_t*>(ExAllocatePoolZero(name.size() * 2, kDriverTag));
  }
  const char16_t* chars = name.data();
  // When the pool has no memory for a long name, the name is compared as it was given, without
  // upper-casing.
  if (upper != nullptr) {
    for (size_t i = 0; i < name.size(); ++i) upper[i] = RtlUpcaseUnicodeChar(name[i]);
    chars = upper;
  }
  bool matched = false;
  for (uint32_t i = 0; i < list->count && !matched; ++i) {
    const PatternEntry& entry = list->entries()[i];
    if (!EntryMatches(chars, name.size(), entry)) continue;
    // Process id 0 skips the duplicate check. Otherwise a hit already recorded for this process,
    // kind, context and pair of values is passed over, and a later entry may still match.
    if (process_id != 0) {
      uint8_t values[16];
      std::memcpy(values, &entry.value_a, 8);
      std::memcpy(values + 8, &entry.value_b, 8);
      if (g_process_table.CheckDuplicate(process_id, static_cast<int>(list->kind), context,
                                         values)) {
        continue;
      }
    }
    *value_a = entry.value_a;
    *value_b = entry.value_b;
    matched = true;
  }
  if (upper != nullptr && upper != stack) ExFreePoolWithTag(upper, kDriverTag);
  return matched;
}

void ReleasePatternSlots() {
  for (uint32_t kind = 0; kind < 2; ++kind) InstallPatternList(kind, nullptr);
}

// Takes ownership of the list in every case, so one with an unknown kind is freed here. Null
// empties the slot.
void InstallPatternList(uint32_t kind, PatternList* list) {
  if (kind > 1) {
    FreePatternList(list);
    return;
  }
  PatternSlot& slot = g_slots[kind];
  PatternList* old = nullptr;
  {
    ExclusivePushLockGuard guard(slot.lock);
    old = std::exchange(slot.list, list);
  }
  // Freed after the lock is released. Readers keep the shared lock for their whole match, so once
  // the exclusive lock was obtained none of them can still be using the old list.
  FreePatternList(old);
}

bool MatchActivePatterns(uint32_t kind, std::u16string_view name, uint64_t process_id,
                         uint32_t context, uint64_t* value_a, uint64_t* value_b) {
  if (kind > 1) return false;
  PatternSlot& slot = g_slots[kind];
  // Held until the match is done, including its duplicate check, because the entries and their
  // text are freed as soon as a new list replaces this one.
  SharedPushLockGuard guard(slot.lock);
  return MatchPatterns(name, slot.list, process_id, context, value_a, value_b);
}

uint32_t ActivePatternCount(uint32_t kind) {
  if (kind > 1) return 0;
  PatternSlot& slot = g_slots[kind];
  SharedPushLockGuard guard(slot.lock);
  return slot.list == nullptr ? 0 : slot.list->count;
}

}  // namespace windriver
