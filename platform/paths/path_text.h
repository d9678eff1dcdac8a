// EntryOpener path texts: the UTF-8/UTF-16 conversions, the invariant upper
// case and the long forms ("\\?\C:\..." and "\\?\UNC\server\share\...")
// under which the file-collecting code hands its paths to the file system.
// The glob enumeration, the entry opener and the get-file action use them
// for every path they open or compare.
//
// The conversions are those of file names, not of interchange text: an
// encoded lone surrogate (ED A0 80) is accepted and a lone surrogate in
// UTF-16 is written in its three-byte form, so a name read from the file
// system survives the round trip; everything else that is not UTF-8
// (overlong forms, stray continuation bytes, values above U+10FFFF, cut
// sequences, and a high and a low surrogate each in its three-byte form
// one after the other, which the way back would write as one four-byte
// sequence) fails. Nothing here logs. Reentrant: no state is kept between calls.
#pragma once

#include <cstddef>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace EntryOpener {

// The long UTF-16 form of a UTF-8 path: a drive path ("c:/x/y", also with
// "\\?\" in front) normalised as FileEnum::NormalizeDrivePath does and
// given "\\?\"; a network path ("\\srv\share\x", "//srv/share", or
// "\\?\UNC\srv\share\x") with '/' turned into '\', empty and "." pieces
// dropped, given "\\?\UNC\". False, with `out` untouched, for a refused
// drive path, a ".." piece, a network path of fewer than two pieces (server
// and share) or holding a zero byte, the device forms "\\.\" and "\\?\"
// followed by anything but a drive or "UNC\", and text that is not UTF-8.
bool ToLongPath(const std::string& path, WString& out);

// UTF-8 bytes to UTF-16 (see above); false with `out` untouched for text
// that is not UTF-8. An empty text gives an empty string.
bool Utf8ToUtf16(const char* bytes, size_t length, WString& out);

// UTF-16 units to UTF-8: pairs to four-byte sequences, every other unit
// (lone surrogates too) to its own sequence. Never fails.
std::string Utf16ToUtf8(const char16_t* units, size_t count);

// The text upper-cased with the invariant locale (LCMapStringEx,
// LCMAP_UPPERCASE), one unit for one; the text as it is when it is empty,
// longer than INT_MAX units, or the mapping does not give back exactly its
// length.
WString ToUpperInvariant(const char16_t* units, size_t count);

// Utf8ToUtf16 as a status: 0, or kStatusInvalidInput ("Invalid input") for text that is not
// UTF-8 (`out` untouched then).
[[nodiscard]] NimboStatus WidenPath(const std::string& text, WString& out);

}  // namespace EntryOpener
