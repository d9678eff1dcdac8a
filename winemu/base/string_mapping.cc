/*
 * Changes the case of UTF-16 text through the C library's wide-character functions. LCMapStringEx
 * checks the arguments, settles the length and walks the source, handing whole code points to
 * MapCodePoint. A mapping that would need a different number of units is dropped in favour of the
 * source units, which keeps each result at the position of its source.
 */
#include "winemu/base/string_mapping.h"

#include <locale.h>
#include <wctype.h>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

// The C library's Unicode locale, made once and kept; null when missing.
locale_t UnicodeLocale() {
  // Initialisation of a local static runs once even when threads race. A failed creation is kept
  // as well and is not retried.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t MapCodePoint(char32_t c, bool upper) {
  const locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(0)) {
    if (upper && c >= U'a' && c <= U'z') return c - 32;
    if (!upper && c >= U'A' && c <= U'Z') return c + 32;
    return c;
  }
  // These variants take the locale as an argument, so the result does not depend on the locale the
  // process or thread has set.
  const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(c), locale)
                              : towlower_l(static_cast<wint_t>(c), locale);
  return static_cast<char32_t>(mapped);
}

}  // namespace

int LCMapStringEx(const char16_t* /*locale_name*/, DWORD map_flags, const char16_t* source,
                  int source_chars, char16_t* destination, int destination_chars,
                  void* /*version_information*/, void* /*reserved*/, intptr_t /*sort_handle*/) {
  if (source == nullptr || source_chars == 0 || source_chars < -1 || destination_chars < 0 ||
      (destination == nullptr && destination_chars != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (map_flags != LCMAP_UPPERCASE && map_flags != LCMAP_LOWERCASE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // For -1 this cast gives a huge value, which is replaced below before it is used.
  size_t length = static_cast<size_t>(source_chars);
  if (source_chars == -1) {
    length = 0;
    while (source[length] != u'\0') ++length;
    ++length;  // the terminator is mapped too
  }
  // A size query ends here, before the destination, which may be null, is touched.
  if (destination_chars == 0) return static_cast<int>(length);
  if (static_cast<size_t>(destination_chars) < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const bool upper = map_flags == LCMAP_UPPERCASE;
  for (size_t i = 0; i < length; ++i) {
    const char16_t unit = source[i];
    // The bound on i + 1 keeps the read inside the text; a high surrogate in last place is handled
    // below as a lone one.
    if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(source[i + 1])) {
      const char32_t mapped = MapCodePoint(CombineSurrogates(unit, source[i + 1]), upper);
      char16_t pair[2];
      // The mapped pair is used only if it still takes two units, as U+10428 does when it becomes
      // U+10400.
      if (mapped > 0xFFFF && EncodeUtf16(mapped, pair) == 2) {
        destination[i] = pair[0];
        destination[i + 1] = pair[1];
      } else {
        destination[i] = unit;
        destination[i + 1] = source[i + 1];
      }
      // Steps over the low half, which has been written already.
      ++i;
      continue;
    }
    if (IsSurrogate(unit)) {
      destination[i] = unit;
      continue;
    }
    const char32_t mapped = MapCodePoint(unit, upper);
    // A result above 0xFFFF would need two units, and one in the surrogate range would not be a
    // character, so either leaves the unit unchanged.
    destination[i] =
        mapped <= 0xFFFF && !IsSurrogate(mapped) ? static_cast<char16_t>(mapped) : unit;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(length);
}

}  // namespace winemu
