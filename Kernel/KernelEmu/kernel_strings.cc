/*
 * Compares UTF-16 text by upper-casing one code unit at a time, with a short path for ASCII, and
 * finds a path's last component.
 */
#include "Kernel/KernelEmu/kernel_strings.h"

#include "winemu/base/string_mapping.h"

namespace kernelemu {

char16_t RtlUpcaseUnicodeChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Starts as `c`, so a mapping that writes nothing leaves the character unchanged.
  char16_t out = c;
  winemu::LCMapStringEx(winemu::LOCALE_NAME_INVARIANT, winemu::LCMAP_UPPERCASE, &c, 1, &out, 1,
                        nullptr, nullptr, 0);
  return out;
}

bool EqualCaseInsensitive(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

std::u16string_view LastComponent(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  // A path ending in a backslash gives an empty view.
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kernelemu
