// StringHunter: finds, in one pass over a buffer, the first occurrence of
// each of a few hundred byte patterns known by numeric ids. Every pattern
// is filed under one three-byte window of itself (its anchor, chosen rare
// among the patterns); two 64 Ki-bit filters on the anchor's byte pairs
// reject most buffer positions with two bit tests, and a per-trigram count
// stops the scan from probing a trigram once everything filed under it was
// found. The string features of the PE analysis build one from the
// model's patterns and scan every fully analysed image with it.
// Thread-safety: a hunter is never changed after Create returned it, so
// any number of threads may Scan one hunter at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

class alignas(128) StringHunter {
 public:
  struct Pattern {
    int32_t id = 0;
    std::string bytes;  // arbitrary bytes, at least 3
  };
  struct Entry {
    std::vector<int32_t> ids;  // every pattern id with exactly these bytes
    int64_t anchor = 0;        // offset of the anchor window inside bytes
    std::string bytes;
  };
  struct Match {
    int32_t id = 0;
    int64_t offset = 0;  // where the pattern's bytes begin in the buffer

    friend bool operator==(const Match&, const Match&) = default;
  };

  // A hunter over all patterns in list order, or an empty pointer when a
  // pattern is shorter than 3 bytes or a 256th entry would be filed under
  // one trigram (traced with the status).
  static std::shared_ptr<StringHunter> Create(const std::vector<Pattern>& patterns);

  // One match per id at most, in the order the matches were recognised
  // (by anchor position). Buffers of fewer than four bytes give none, and
  // the last three-byte window of a buffer is never examined as an anchor.
  std::vector<Match> Scan(const uint8_t* data, uint64_t length) const;

  // The two steps of Create. AddPattern files one pattern (anchors cached
  // by bytes, so equal byte strings share an entry): kStatusInvalidParameter
  // below 3 bytes, kStatusOverflowDetected for the 256th entry of a trigram.
  NimboStatus AddPattern(const Pattern& pattern, std::map<std::string, size_t>& anchor_cache);
  // Prefers a window of three different bytes whose trigram no earlier
  // entry uses; windows of three zero bytes are never chosen.
  size_t ChooseAnchor(const std::string& bytes) const;

  static uint16_t TrigramHash(uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint32_t v = static_cast<uint32_t>(b0) * 128u + b1;
    const uint32_t rotated = ((v << 7) | (v >> 9)) & 0xFFFFu;
    return static_cast<uint16_t>((rotated + b2) & 0xFFFFu);
  }
  static uint16_t PairValue(uint8_t x, uint8_t y) {
    return static_cast<uint16_t>(x | (static_cast<uint16_t>(y) << 8));
  }

  const std::map<uint16_t, std::vector<Entry>>& BucketsForTesting() const { return Buckets; }
  uint8_t BucketCountForTesting(uint16_t hash) const { return BucketCounts[hash]; }

 private:
  StringHunter() = default;

  static bool TestBit(const uint64_t* bits, uint16_t bit) {
    return ((bits[bit >> 6] >> (bit & 63)) & 1u) != 0;
  }
  static void SetBit(uint64_t* bits, uint16_t bit) { bits[bit >> 6] |= uint64_t{1} << (bit & 63); }

  uint64_t FirstPairBits[65536 / 64] = {};
  uint64_t SecondPairBits[65536 / 64] = {};
  std::map<uint16_t, std::vector<Entry>> Buckets;
  alignas(128) uint8_t BucketCounts[65536] = {};
};
