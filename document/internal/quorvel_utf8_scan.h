// The document map's fast check of text on its way into a String value:
// whether the bytes are structurally well-formed UTF-8 by exactly the rule of
// StringLib::RepairUtf8 (lead byte and continuation count; values are not
// judged), and whether the JSON writer will have to escape them. Clean text
// (nearly all of it) is then stored without the copy that the repair makes;
// only text that fails the check goes through RepairUtf8. Eight bytes at a
// time while they are plain ASCII. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "document/text_conversion.h"

namespace Quorvel::internal {

// True when every byte belongs to a well-formed sequence; needs_escape then
// tells whether a byte has a non-zero JsonEscapeWeight. False (needs_escape
// unspecified) when the text needs repair.
inline bool ScanUtf8(const char* text, size_t length, bool& needs_escape) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  bool escape = false;
  size_t i = 0;
  while (i < length) {
    // Skip words of plain bytes: no high bit, no control byte, no quote or
    // backslash (once an escape was seen only the high bits matter).
    while (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, text + i, sizeof(word));
      uint64_t special = word & kHighs;
      if (!escape) {
        const uint64_t quotes = word ^ (kOnes * 0x22);
        const uint64_t slashes = word ^ (kOnes * 0x5C);
        special |= (word - kOnes * 0x20) & ~word & kHighs;
        special |= (quotes - kOnes) & ~quotes & kHighs;
        special |= (slashes - kOnes) & ~slashes & kHighs;
      }
      if (special != 0) break;
      i += 8;
    }
    if (i >= length) break;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      escape = escape || JsonEscapeWeight[lead] != 0;
      ++i;
      continue;
    }
    size_t need;
    if ((lead & 0xE0) == 0xC0) {
      need = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      need = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      need = 3;
    } else {
      return false;
    }
    if (length - i <= need) return false;
    for (size_t k = 1; k <= need; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  needs_escape = escape;
  return true;
}

}  // namespace Quorvel::internal
