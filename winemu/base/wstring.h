// The system's wide strings. Windows wide text is UTF-16; wchar_t is 32 bits
// on Linux, so the whole tree uses char16_t and this one alias instead.
// Narrow strings (std::string, const char*) hold UTF-8.
#pragma once

#include <string>
#include <string_view>

using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

namespace winemu {

// Small lossless-for-valid-input conversions used inside the Windows layer
// itself (the document library has the strict and lenient converters that
// the rest of the system uses). Unpaired surrogates and malformed UTF-8
// become U+FFFD.
std::string Utf16ToUtf8(WStringView text);
// Appends the UTF-8 bytes of one code point (up to U+10FFFF; surrogate
// values are encoded as they are, for the lossless WTF-8 forms).
void AppendUtf8(std::string& out, char32_t cp);
WString Utf8ToUtf16(std::string_view text);

}  // namespace winemu
