// Counted-string helpers of the kernel layer: case-insensitive comparison
// with the system's upper-case table, and the last path component.
// Pure functions; usable from any thread.
#pragma once

#include <string_view>

namespace kernelemu {

char16_t RtlUpcaseUnicodeChar(char16_t c);
bool EqualCaseInsensitive(std::u16string_view a, std::u16string_view b);
// The text after the last backslash (the whole text when there is none).
std::u16string_view LastComponent(std::u16string_view path);

}  // namespace kernelemu
