// Stands in for LCMapStringEx with LCMAP_UPPERCASE and LCMAP_LOWERCASE: the
// simple (one unit to one unit) case mapping of UTF-16 text, as the
// invariant locale ("") and every named locale do it for the texts the
// system compares (file names and paths). The mapping is the Unicode one of
// the C library's "C.UTF-8" locale; a surrogate pair is mapped as its code
// point and stays a pair, a lone surrogate is left as it is, so the result
// always has the source's length. Where that locale is missing only the
// ASCII letters change.
// Thread-safety: the locale is made once; any thread may call.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD LCMAP_LOWERCASE = 0x00000100;
inline constexpr DWORD LCMAP_UPPERCASE = 0x00000200;
// The invariant locale's name.
inline constexpr char16_t LOCALE_NAME_INVARIANT[] = u"";

// As LCMapStringEx. `source_chars` -1 takes the text up to and with its
// terminator. With `destination_chars` 0 the size needed is returned and
// nothing written; otherwise the mapped text goes to `destination` and its
// length is returned. 0 with the last error: ERROR_INVALID_PARAMETER (null
// source, a source length of 0 or below -1, a null destination with a
// size), ERROR_INVALID_FLAGS (anything but exactly one of the two case
// flags), ERROR_INSUFFICIENT_BUFFER (a destination shorter than the
// result). The locale name, version, reserved and sort-handle arguments are
// accepted and not used.
int LCMapStringEx(const char16_t* locale_name, DWORD map_flags, const char16_t* source,
                  int source_chars, char16_t* destination, int destination_chars,
                  void* version_information, void* reserved, intptr_t sort_handle);

}  // namespace winemu
