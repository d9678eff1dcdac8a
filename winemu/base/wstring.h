// The system's wide strings. Windows wide text is UTF-16; wchar_t is 32 bits
// on Linux, so the whole tree uses char16_t and this one alias instead.
// Narrow strings (std::string, const char*) hold UTF-8.
#pragma once

#include <string>
#include <string_view>

using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

// The conversions between the two (strict, lenient and WTF-8) come with the
// wide strings: winemu::Utf16ToUtf8, winemu::Utf8ToUtf16 and the rest of the
// codec.
#include "winemu/base/utf_codec.h"  // IWYU pragma: export
