/*
 * Files byte patterns in lookup tables and then searches buffers with them. Create passes the
 * patterns in list order to AddPattern, which gets a window from ChooseAnchor, files the bytes
 * under that window's hash, counts the entry and sets its two pair bits. ChooseAnchor reads the
 * counts left by earlier patterns, so another list order can give other anchors. Scan takes each
 * position through the pair bits, the count, the bucket and a full comparison, and changes only
 * its own copy of the counts.
 */
#include "fileinfo/features/string_hunter.h"

#include <cstring>
#include <new>
#include <set>

namespace {

constexpr const char* kUnit = "StringHunter";

// The remaining-count table of one scan: a copy of the bucket counts.
struct alignas(128) RemainingCounts {
  uint8_t counts[65536];
};

}  // namespace

std::shared_ptr<StringHunter> StringHunter::Create(const std::vector<Pattern>& patterns) {
  std::shared_ptr<StringHunter> hunter(new StringHunter());
  std::map<std::string, size_t> anchor_cache;
  for (const Pattern& pattern : patterns) {
    const NimboStatus status = hunter->AddPattern(pattern, anchor_cache);
    if (status != kStatusSuccess) {
      (void)TK_UNIT_FAIL(kUnit, status);
      return nullptr;
    }
  }
  return hunter;
}

NimboStatus StringHunter::AddPattern(const Pattern& pattern,
                                     std::map<std::string, size_t>& anchor_cache) {
  const std::string& bytes = pattern.bytes;
  if (bytes.size() < 3) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  size_t anchor;
  // Equal bytes must get the same anchor again. Choosing afresh would find the first window
  // already in use and could pick another, leaving two entries where one with two ids is wanted.
  if (auto cached = anchor_cache.find(bytes); cached != anchor_cache.end()) {
    anchor = cached->second;
  } else {
    anchor = ChooseAnchor(bytes);
    anchor_cache.emplace(bytes, anchor);
  }
  const auto* a = reinterpret_cast<const uint8_t*>(bytes.data()) + anchor;
  const uint16_t hash = TrigramHash(a[0], a[1], a[2]);
  std::vector<Entry>& bucket = Buckets[hash];
  for (Entry& entry : bucket) {
    if (entry.anchor == static_cast<int64_t>(anchor) && entry.bytes == bytes) {
      entry.ids.push_back(pattern.id);
      return kStatusSuccess;
    }
  }
  bucket.push_back(Entry{{pattern.id}, static_cast<int64_t>(anchor), bytes});
  // The count is one byte: a 256th entry under one trigram wraps it, and
  // the build fails as a whole.
  if (BucketCounts[hash]++ == 255) return TK_UNIT_FAIL(kUnit, kStatusOverflowDetected);
  SetBit(FirstPairBits, PairValue(a[0], a[1]));
  SetBit(SecondPairBits, PairValue(a[1], a[2]));
  return kStatusSuccess;
}

size_t StringHunter::ChooseAnchor(const std::string& bytes) const {
  const size_t length = bytes.size();
  if (length < 3) {
    (void)TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    return 0;
  }
  // The loop below would examine no window at this length, and 0 is the only possible anchor.
  if (length == 3) return 0;
  constexpr size_t kNone = SIZE_MAX;
  size_t repeated_unused = kNone;
  size_t distinct_used = kNone;
  size_t repeated_used = kNone;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // The window at length - 3 is never examined: the trained model's
  // anchors were chosen this way, and changing it moves patterns between
  // buckets.
  for (size_t i = 0; i < length - 3; ++i) {
    const uint8_t x = b[i], y = b[i + 1], z = b[i + 2];
    if (x == 0 && y == 0 && z == 0) continue;
    const bool repeated = x == y || y == z || x == z;
    const bool used = BucketCounts[TrigramHash(x, y, z)] != 0;
    if (!repeated && !used) return i;
    // Only the first window of each lesser kind is kept. For "aabcde" and empty tables, "aab" at 0
    // is noted as repeated, then "abc" at 1 is returned at once.
    size_t& slot = repeated ? (used ? repeated_used : repeated_unused) : distinct_used;
    if (slot == kNone) slot = i;
  }
  if (repeated_unused != kNone) return repeated_unused;
  if (distinct_used != kNone) return distinct_used;
  if (repeated_used != kNone) return repeated_used;
  return 0;
}

std::vector<StringHunter::Match> StringHunter::Scan(const uint8_t* data, uint64_t length) const {
  std::vector<Match> found;
  if (data == nullptr || length < 4) return found;
  auto remaining = std::make_unique<RemainingCounts>();
  std::memcpy(remaining->counts, BucketCounts, sizeof(remaining->counts));
  std::vector<const Entry*> found_entries;
  found_entries.reserve(Buckets.size());
  // The length check above keeps this from wrapping; four bytes give one position.
  const uint64_t end = length - 3;
  for (uint64_t i = 0; i < end; ++i) {
    if (!TestBit(FirstPairBits, PairValue(data[i], data[i + 1]))) continue;
    if (!TestBit(SecondPairBits, PairValue(data[i + 1], data[i + 2]))) continue;
    const uint16_t hash = TrigramHash(data[i], data[i + 1], data[i + 2]);
    if (remaining->counts[hash] == 0) continue;
    const auto bucket = Buckets.find(hash);
    if (bucket == Buckets.end()) continue;
    for (const Entry& entry : bucket->second) {
      const uint64_t anchor = static_cast<uint64_t>(entry.anchor);
      if (i < anchor) continue;
      const uint64_t start = i - anchor;
      if (entry.bytes.size() > length - start) continue;
      // Different trigrams can share a hash: (0, 128, c) and (1, 0, c) do. Only this comparison
      // decides.
      if (std::memcmp(data + start, entry.bytes.data(), entry.bytes.size()) != 0) continue;
      bool seen = false;
      for (const Entry* e : found_entries) seen = seen || e == &entry;
      // A second occurrence must not lower the count again, or the trigram would be closed before
      // its other entries were found.
      if (seen) continue;
      for (int32_t id : entry.ids) found.push_back(Match{id, static_cast<int64_t>(start)});
      if (--remaining->counts[hash] != 0)
        found_entries.push_back(&entry);
      else
        break;  // everything filed under this trigram was found
    }
  }
  std::set<int32_t> ids;
  std::vector<Match> result;
  result.reserve(found.size());
  for (const Match& match : found) {
    // One id can stand for several byte strings, such as a keyword in ASCII and UTF-16; the match
    // recognised first is kept.
    if (ids.insert(match.id).second) result.push_back(match);
  }
  return result;
}
