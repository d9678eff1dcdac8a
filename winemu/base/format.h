// The one printf-style formatter of the system. It gives the conversions the
// Windows meaning, for narrow (UTF-8) and for UTF-16 output:
//   narrow format: %s %hs  -> const char*      %S %ls %ws -> const char16_t*
//   wide format:   %s %ls %ws -> const char16_t* %S %hs      -> const char*
//   %c / %C follow the same rule for single characters; %I64, %I32 and %I
//   size prefixes are accepted beside the C ones (hh h l ll z j t L).
// A null string argument prints "(null)". Every log and format call of the
// system goes through these functions. Thread-safe: no shared state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "winemu/base/wstring.h"

namespace winemu {

std::string FormatV(const char* format, va_list args);
WString FormatV(const char16_t* format, va_list args);
std::string Format(const char* format, ...);
WString Format(const char16_t* format, ...);

// Formats into a fixed buffer like vsnprintf: writes at most size-1 code
// units and a terminating zero (when size > 0) and returns the length the
// whole text has, so a result >= size means the text was cut.
size_t FormatToBufferV(char* buffer, size_t size, const char* format, va_list args);
size_t FormatToBufferV(char16_t* buffer, size_t size, const char16_t* format, va_list args);
size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...);
size_t FormatToBuffer(char16_t* buffer, size_t size, const char16_t* format, ...);

}  // namespace winemu
