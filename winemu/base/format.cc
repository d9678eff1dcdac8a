/*
 * Formatting here runs in two steps: Run walks the format once and appends text to an Out, and the
 * public functions return that text or copy it into the caller's buffer. Out is the one place that
 * knows the output encoding, so Run and Padded are written once for UTF-8 and UTF-16. Strings,
 * characters and pointers are padded by Padded, while integers and floating-point numbers with
 * flags, width or precision are handed to snprintf through a rebuilt spec. Arguments are taken
 * from the va_list strictly in format order, so a conversion has to consume its argument even when
 * it prints nothing.
 */
#include "winemu/base/format.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace winemu {
namespace {

// kZ stands for both "z" and a bare "I". For integer conversions kNone, kI32, kW and kLongDouble
// have no case of their own and read a plain int.
enum class Size { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kLongDouble, kI64, kI32, kW };

// Collects the output in the encoding of CharT. The specializations offer the same members, which
// is what lets Run and Padded stay free of encoding questions.
template <typename CharT>
struct Out;

template <>
struct Out<char> {
  std::string text;
  void AppendNarrow(std::string_view s) { text.append(s); }
  void AppendWide(WStringView s) {
    // ASCII text (names, paths) goes straight in; other text through the
    // converter.
    for (char16_t c : s) {
      // One non-ASCII unit sends the whole text to the converter. Nothing has been appended at
      // this point, so no part of it is written twice.
      if (c >= 0x80) {
        text.append(Utf16ToUtf8(s));
        return;
      }
    }
    const size_t at = text.size();
    text.resize(at + s.size());
    for (size_t i = 0; i < s.size(); ++i) text[at + i] = static_cast<char>(s[i]);
  }
  void AppendChar(char c, size_t n) { text.append(n, c); }
  static size_t WidthOfNarrow(std::string_view s) { return s.size(); }
  static size_t WidthOfWide(WStringView s) { return Utf16ToUtf8(s).size(); }
};

template <>
struct Out<char16_t> {
  WString text;
  void AppendNarrow(std::string_view s) { text.append(Utf8ToUtf16(s)); }
  void AppendWide(WStringView s) { text.append(s); }
  void AppendChar(char c, size_t n) { text.append(n, static_cast<char16_t>(c)); }
  static size_t WidthOfNarrow(std::string_view s) { return Utf8ToUtf16(s).size(); }
  static size_t WidthOfWide(WStringView s) { return s.size(); }
};

// The precision is tested before s[n] is read, so a string with a precision needs no terminator
// within that length. It counts units of the argument, not of the output; a negative one means no
// limit.
template <typename CharT>
size_t Length(const CharT* s, int precision) {
  size_t n = 0;
  while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) ++n;
  return n;
}

// Appends text padded to width; `left` puts the padding after it. The
// text's width is measured only when a width is asked for.
template <typename CharT, typename Measure, typename Fn>
void Padded(Out<CharT>& out, Measure measure, int width, bool left, Fn append) {
  if (width <= 0) {
    append();
    return;
  }
  const size_t text_width = measure();
  // The comparison comes first because the subtraction is unsigned and would wrap for text longer
  // than the width. Such text is printed whole, without padding.
  size_t pad = static_cast<size_t>(width) > text_width ? width - text_width : 0;
  if (!left) out.AppendChar(' ', pad);
  append();
  if (left) out.AppendChar(' ', pad);
}

// Formats one number with the C library's conversion `spec`, at whatever
// length the width and precision ask for.
template <typename T>
std::string CFormat(const std::string& spec, T value) {
  char small[128];
  const int n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return std::string();
  // snprintf returns the length without the terminator, so 127 still fits the small buffer and 128
  // takes the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n), '\0');
  // The size passed is one more than the string's, as snprintf also writes a zero, which lands on
  // the string's own terminator.
  snprintf(text.data(), text.size() + 1, spec.c_str(), value);
  return text;
}

// Expands format into out. The argument types have to match the conversions, as with printf, since
// va_arg cannot check them. For "[%-5s]" with "ab" the literal "[" is appended, then "ab" and
// three spaces, then "]".
template <typename CharT>
void Run(Out<CharT>& out, const CharT* format, va_list args) {
  constexpr bool kWideFormat = sizeof(CharT) == 2;
  const CharT* p = format;
  while (*p) {
    if (*p != '%') {
      const CharT* start = p;
      while (*p && *p != '%') ++p;
      // This has to be a compile-time choice: the branch for the other width would not compile for
      // this CharT.
      if constexpr (kWideFormat) {
        out.AppendWide(WStringView(start, p - start));
      } else {
        out.AppendNarrow(std::string_view(start, p - start));
      }
      continue;
    }
    // Kept so that an unfinished or unknown conversion can be printed exactly as it was written.
    const CharT* spec_start = p++;
    // spec is rebuilt as narrow text for snprintf, whatever the format's own width. Flags, width
    // and precision are copied in; the size prefix is not, because the number cases add their own.
    std::string spec = "%";
    bool left = false;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'') {
      if (*p == '-') left = true;
      // The apostrophe flag is accepted but dropped, so it causes no digit grouping.
      if (*p != '\'') spec.push_back(static_cast<char>(*p));
      ++p;
    }
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      // A negative width from the arguments means left-justify: -3 gives left = true, width 3 and
      // the spec "%-3".
      if (width < 0) {
        left = true;
        spec.push_back('-');
        width = -width;
      }
      spec += std::to_string(width);
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') {
        width = width * 10 + (*p - '0');
        spec.push_back(static_cast<char>(*p++));
      }
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      // A dot without digits means precision 0, so "%.s" prints an empty string.
      precision = 0;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
      // A negative precision from the arguments leaves no trace in the spec, so "%.*d" with -1 is
      // treated just like "%d".
      if (precision >= 0) {
        spec.push_back('.');
        spec += std::to_string(precision);
      }
    }
    Size size = Size::kNone;
    // Longer prefixes are tested before the shorter ones they begin with: "hh" before "h", "ll"
    // before "l", "I64" and "I32" before "I". Otherwise the rest of the prefix would be taken for
    // the conversion character.
    if (p[0] == 'h' && p[1] == 'h') {
      size = Size::kHH;
      p += 2;
    } else if (p[0] == 'h') {
      size = Size::kH;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = Size::kLL;
      p += 2;
    } else if (p[0] == 'l') {
      size = Size::kL;
      ++p;
    } else if (p[0] == 'w') {
      size = Size::kW;
      ++p;
    } else if (p[0] == 'j') {
      size = Size::kJ;
      ++p;
    } else if (p[0] == 'z') {
      size = Size::kZ;
      ++p;
    } else if (p[0] == 't') {
      size = Size::kT;
      ++p;
    } else if (p[0] == 'L') {
      size = Size::kLongDouble;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = Size::kI64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = Size::kI32;
      p += 3;
    } else if (p[0] == 'I') {
      size = Size::kZ;
      ++p;
    }
    CharT conv = *p;
    if (conv == 0) {
      // A lone '%' at the end is printed as it stands.
      if constexpr (kWideFormat) {
        out.AppendWide(WStringView(spec_start, p - spec_start));
      } else {
        out.AppendNarrow(std::string_view(spec_start, p - spec_start));
      }
      // Leaves the loop with p still on the terminator; the increment below would step past the
      // end of the format.
      break;
    }
    ++p;
    char buf[32];
    switch (conv) {
      case '%':
        out.AppendChar('%', 1);
        break;
      case 's':
      case 'S':
      case 'Z': {
        // Which string type: the Windows rule depends on the format's width.
        bool wide_arg;
        // An explicit prefix decides first. Without one, lower-case s means the format's own width
        // and S or Z the other, so "%S" takes UTF-16 in a narrow format and UTF-8 in a wide one.
        if (size == Size::kH) {
          wide_arg = false;
        } else if (size == Size::kL || size == Size::kW) {
          wide_arg = true;
        } else if (conv == 's') {
          wide_arg = kWideFormat;
        } else {
          wide_arg = !kWideFormat;
        }
        if (wide_arg) {
          const char16_t* s = va_arg(args, const char16_t*);
          if (!s) s = u"(null)";
          WStringView view(s, Length(s, precision));
          Padded(
              out, [&] { return Out<CharT>::WidthOfWide(view); }, width, left,
              [&] { out.AppendWide(view); });
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) s = "(null)";
          std::string_view view(s, Length(s, precision));
          Padded(
              out, [&] { return Out<CharT>::WidthOfNarrow(view); }, width, left,
              [&] { out.AppendNarrow(view); });
        }
        break;
      }
      case 'c':
      case 'C': {
        // Both character types are promoted to int when passed through "...", so one read serves
        // either.
        int c = va_arg(args, int);
        // The same rule as for strings: in a narrow format a bare 'c' compares true with false and
        // is narrow, while 'C' compares false with false and is wide.
        bool wide_arg = size == Size::kL || size == Size::kW ||
                        (size != Size::kH && ((conv == 'c') == kWideFormat));
        char16_t wc[2] = {static_cast<char16_t>(c), 0};
        if (wide_arg) {
          WStringView view(wc, 1);
          Padded(
              out, [] { return size_t{1}; }, width, left, [&] { out.AppendWide(view); });
        } else {
          char nc = static_cast<char>(c);
          Padded(
              out, [] { return size_t{1}; }, width, left,
              [&] { out.AppendNarrow(std::string_view(&nc, 1)); });
        }
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        bool is_signed = conv == 'd' || conv == 'i';
        // Must be taken before the length modifier is appended. Size 1 means that spec is still
        // the bare "%".
        const bool plain = spec.size() == 1;
        spec += is_signed ? "lld" : "ll";
        if (!is_signed) spec.push_back(static_cast<char>(conv));
        long long sv = 0;
        unsigned long long uv = 0;
        // Values are read at the size the prefix names, then widened to 64 bits so that one "ll"
        // spec prints them. For h and hh the argument arrives as an int and the cast keeps its low
        // bits: 70000 with "%hd" becomes 4464.
        switch (size) {
          case Size::kHH:
            if (is_signed)
              sv = static_cast<signed char>(va_arg(args, int));
            else
              uv = static_cast<unsigned char>(va_arg(args, unsigned));
            break;
          case Size::kH:
            if (is_signed)
              sv = static_cast<short>(va_arg(args, int));
            else
              uv = static_cast<unsigned short>(va_arg(args, unsigned));
            break;
          case Size::kL:
            if (is_signed)
              sv = va_arg(args, long);
            else
              uv = va_arg(args, unsigned long);
            break;
          case Size::kLL:
          case Size::kI64:
            if (is_signed)
              sv = va_arg(args, long long);
            else
              uv = va_arg(args, unsigned long long);
            break;
          case Size::kJ:
            if (is_signed)
              sv = va_arg(args, intmax_t);
            else
              uv = va_arg(args, uintmax_t);
            break;
          case Size::kZ:
          case Size::kT:
            if (is_signed)
              sv = va_arg(args, ptrdiff_t);
            else
              uv = va_arg(args, size_t);
            break;
          default:
            if (is_signed)
              sv = va_arg(args, int);
            else
              uv = va_arg(args, unsigned);
            break;
        }
        if (plain) {
          // No flag, width or precision: the digits alone, as the C
          // library writes them.
          char digits[24];
          // The longest result is a 64-bit value in octal, 22 digits, which fits. to_chars writes
          // no terminator, so the length comes from end.ptr.
          const int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
          const std::to_chars_result end =
              is_signed ? std::to_chars(digits, digits + sizeof digits, sv)
                        : std::to_chars(digits, digits + sizeof digits, uv, base);
          // to_chars produces lower-case hex digits only.
          if (conv == 'X') {
            for (char* c = digits; c != end.ptr; ++c) {
              if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
            }
          }
          out.AppendNarrow(std::string_view(digits, static_cast<size_t>(end.ptr - digits)));
          break;
        }
        out.AppendNarrow(is_signed ? CFormat(spec, sv) : CFormat(spec, uv));
        break;
      }
      case 'p': {
        void* ptr = va_arg(args, void*);
        // Windows prints pointers as fixed-width upper-case hex.
        snprintf(buf, sizeof buf, "%016llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
        // The 16 digits are fixed; flags and precision do not change them. A larger width pads
        // with spaces, so "%20p" puts four in front.
        std::string_view view(buf);
        Padded(
            out, [&] { return view.size(); }, width, left, [&] { out.AppendNarrow(view); });
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // long double is a separate type for va_arg and needs the L in the spec. Other prefixes
        // are ignored here, so "%lf" reads a double like "%f".
        if (size == Size::kLongDouble) {
          spec += "L";
          spec.push_back(static_cast<char>(conv));
          out.AppendNarrow(CFormat(spec, va_arg(args, long double)));
        } else {
          spec.push_back(static_cast<char>(conv));
          out.AppendNarrow(CFormat(spec, va_arg(args, double)));
        }
        break;
      }
      case 'n':
        // Writing through %n is refused, as the Windows runtime does by default.
        (void)va_arg(args, void*);
        break;
      default:
        // Unknown conversion: print it as it stands.
        if constexpr (kWideFormat) {
          out.AppendWide(WStringView(spec_start, p - spec_start));
        } else {
          out.AppendNarrow(std::string_view(spec_start, p - spec_start));
        }
        break;
    }
  }
}

// Copies what fits and returns the full length. With size 8 and a text of 12 units, 7 are copied,
// a zero follows and 12 is returned. size counts code units, hence the sizeof in the memcpy. A
// null buffer or size 0 writes nothing.
template <typename CharT>
size_t CopyOut(const std::basic_string<CharT>& text, CharT* buffer, size_t size) {
  if (size > 0 && buffer) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n * sizeof(CharT));
    buffer[n] = 0;
  }
  return text.size();
}

}  // namespace

// Works on a copy of args, so the caller's list is not advanced and can be used again. A null
// format gives an empty string.
std::string FormatV(const char* format, va_list args) {
  Out<char> out;
  if (format) {
    va_list copy;
    va_copy(copy, args);
    Run(out, format, copy);
    va_end(copy);
  }
  // A member is not moved implicitly on return, so without std::move the text would be copied.
  return std::move(out.text);
}

WString FormatV(const char16_t* format, va_list args) {
  Out<char16_t> out;
  if (format) {
    va_list copy;
    va_copy(copy, args);
    Run(out, format, copy);
    va_end(copy);
  }
  return std::move(out.text);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

WString Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  WString s = FormatV(format, args);
  va_end(args);
  return s;
}

// The whole text is built before it is cut, which is how the full length is known even for size 0.
size_t FormatToBufferV(char* buffer, size_t size, const char* format, va_list args) {
  return CopyOut(FormatV(format, args), buffer, size);
}

size_t FormatToBufferV(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  return CopyOut(FormatV(format, args), buffer, size);
}

size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatToBufferV(buffer, size, format, args);
  va_end(args);
  return n;
}

size_t FormatToBuffer(char16_t* buffer, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatToBufferV(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace winemu
