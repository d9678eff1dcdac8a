// The key order of document maps (unsigned bytes, a prefix first) as an
// inline test, for the readers' check that each key follows the one before:
// keys nearly always differ in their first bytes, where a call into the C
// library's memcmp would cost more than the comparison.
#pragma once

#include <cstddef>
#include <string_view>

namespace Quorvel::internal {

// True when a orders strictly before b.
inline bool KeyBefore(std::string_view a, std::string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace Quorvel::internal
