// Alerts::TrimStringList: cuts the list "strings" of an alert map (the
// printable strings found in a memory region) down to what an alert may
// carry, 4 MiB of text. Strings go from the middle of the list outwards, one
// from each side in turn, so the start and the end of the region's text stay;
// the last string is never removed. Used by the memory-region fields
// (rules/alerts/memory/memory_region.h) when the strings found pass the limit.
// Thread-safety: no state; the map is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"

namespace Quorvel {
class QuorvelMap;
}

namespace Alerts {

// The most text (the sum of the byte lengths of the strings) an alert's
// list of strings keeps.
inline constexpr uint64_t kStringListLimit = 4194304;

// `total` is the sum of the byte lengths of the strings in "strings"; when it
// is above kStringListLimit, strings are removed alternately from the two
// sides of the middle (the one before the middle position first, then the
// one at or after it) until the rest is at most the limit, and the list is
// written anew with the kept strings in their order. A total at or below the
// limit changes nothing. A total larger than the strings can make up stops
// the removal when only the last string is left; a list without strings is
// left as it is.
// 0; the status of reading the list (kStatusNotFound when there is none,
// kStatusInvalidType for another kind), of removing it or of an append,
// each traced. May throw std::bad_alloc.
[[nodiscard]] NimboStatus TrimStringList(Quorvel::QuorvelMap& map, uint64_t total);

// The positions [from, to) that TrimStringList removes from strings of
// these byte lengths whose sum is `total`; from == to when none goes. For a
// caller that holds the strings before they are in a map, so that it
// appends only those that stay.
struct StringListCut {
  size_t from = 0;
  size_t to = 0;
};
StringListCut CutStringList(const std::vector<size_t>& lengths, uint64_t total);

}  // namespace Alerts
