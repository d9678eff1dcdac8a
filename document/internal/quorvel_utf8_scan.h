// The document map's fast check of text on its way into a String value:
// whether the bytes are well-formed UTF-8 by exactly the rule of
// StringLib::RepairUtf8 (shortest forms only, no encoded surrogates, nothing
// above U+10FFFF), and whether the JSON writer will have to escape them. Clean text
// (nearly all of it) is then stored without the copy that the repair makes;
// only text that fails the check goes through RepairUtf8. Eight bytes at a
// time while they are plain ASCII. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "document/text/text_conversion.h"
#include "document/utf/utf_codec.h"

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
    uint32_t code_point = 0;
    const size_t n =
        ::Unicode::ScanUtf8(reinterpret_cast<const uint8_t*>(text + i), length - i, &code_point);
    if (n == 0) return false;
    i += n;
  }
  needs_escape = escape;
  return true;
}

}  // namespace Quorvel::internal
