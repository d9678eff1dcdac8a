// StringLib::ExtractStrings: finds the printable strings in raw bytes (memory
// regions and call-stack data under analysis), the way a strings tool does,
// in one pass that follows three runs at once: single bytes, and 16-bit
// little-endian units starting at even and at odd offsets (UTF-16 text in
// memory need not be aligned). A run counts once it holds at least
// kMinExtractedStringLength characters; UTF-16 runs are handed out as UTF-8.
// Strings appear in the order in which their runs ended, narrow and wide
// mixed.
// Reentrant: no state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace StringLib {

// The shortest run that is handed out, in bytes or in 16-bit units.
inline constexpr size_t kMinExtractedStringLength = 8;

// Appends to out (not cleared first) every run of at least 8 bytes whose
// byte_set entries are true, and every run of at least 8 UTF-16LE units
// whose unit_set entries are true (even and odd offsets followed
// separately), the latter converted to UTF-8; a unit run that does not
// convert (an unpaired surrogate the set let through) is dropped without a
// word. The last byte never starts a unit.
//   byte_set: 256 entries, indexed by byte; unit_set: 65,536 entries,
//   indexed by unit value.
// kStatusInvalidParameter for null bytes or a null set; a size of 0 appends nothing. Otherwise 0.
[[nodiscard]] NimboStatus ExtractStrings(const uint8_t* bytes, size_t size, const bool* byte_set,
                                         const bool* unit_set, std::vector<std::string>& out);

}  // namespace StringLib
