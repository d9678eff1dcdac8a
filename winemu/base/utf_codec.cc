// The UTF-16 <-> UTF-8 codec. Conversions build the result aside and hand it
// over whole, so a strict failure leaves the caller's string as it was.
#include "winemu/base/utf_codec.h"

#include <cstring>

namespace winemu {
namespace {

// Index of the first byte at or after `from` that is 0x80 or above, or the
// text's size. Eight bytes at a time while they last.
size_t SkipAscii(std::string_view text, size_t from) {
  size_t i = from;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (text.size() - i >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

void AppendCodePoint(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, EncodeUtf8(code_point, bytes));
}

void AppendCodePoint(std::u16string& out, char32_t code_point) {
  char16_t units[2];
  out.append(units, EncodeUtf16(code_point, units));
}

}  // namespace

// ---- One code point --------------------------------------------------------

size_t DecodeUtf8(std::string_view text, char32_t* code_point, UtfMode mode) {
  if (text.empty()) return 0;
  const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  // The allowed range of the second byte: narrower after the leads whose
  // overlong forms, surrogate values or values above U+10FFFF start there.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // E0 80..9F would be overlong
    // ED A0..BF encodes a surrogate: only WTF-8 carries those.
    if (lead == 0xED && mode != UtfMode::kWtf8) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // F0 80..8F would be overlong
    if (lead == 0xF4) high = 0x8F;  // F4 90..BF would pass U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead C0/C1, or F5..FF
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  value = (value << 6) | (byte(1) & 0x3F);
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  *code_point = value;
  return length;
}

size_t EncodeUtf8(char32_t code_point, char* out) {
  const auto put = [out](size_t k, char32_t bits) { out[k] = static_cast<char>(bits); };
  if (code_point < 0x80) {
    put(0, code_point);
    return 1;
  }
  if (code_point < 0x800) {
    put(0, 0xC0 | (code_point >> 6));
    put(1, 0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    put(0, 0xE0 | (code_point >> 12));
    put(1, 0x80 | ((code_point >> 6) & 0x3F));
    put(2, 0x80 | (code_point & 0x3F));
    return 3;
  }
  if (code_point > kMaxCodePoint) return 0;
  put(0, 0xF0 | (code_point >> 18));
  put(1, 0x80 | ((code_point >> 12) & 0x3F));
  put(2, 0x80 | ((code_point >> 6) & 0x3F));
  put(3, 0x80 | (code_point & 0x3F));
  return 4;
}

size_t EncodeUtf16(char32_t code_point, char16_t* out) {
  if (code_point < 0x10000) {
    out[0] = static_cast<char16_t>(code_point);
    return 1;
  }
  if (code_point > kMaxCodePoint) return 0;
  const char32_t offset = code_point - 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  return 2;
}

// ---- Whole texts -----------------------------------------------------------

namespace {

// Appends the UTF-8 form of text to result; false on an unpaired surrogate
// in kStrict.
bool AppendUtf8(std::u16string_view text, UtfMode mode, std::string& result) {
  result.reserve(result.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of ASCII (most text: paths, names, command lines) is copied in
    // one step rather than character by character.
    size_t end = i;
    while (end < text.size() && text[end] < 0x80) ++end;
    if (end != i) {
      const size_t at = result.size();
      result.resize(at + (end - i));
      char* out = result.data() + at;
      for (; i < end; ++i) *out++ = static_cast<char>(text[i]);
      if (i == text.size()) break;
    }
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = CombineSurrogates(c, text[i + 1]);
      ++i;
    } else if (IsSurrogate(c)) {
      if (mode == UtfMode::kStrict) return false;
      if (mode == UtfMode::kLenient) c = kReplacementCharacter;
    }
    AppendCodePoint(result, c);
  }
  return true;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, UtfMode mode, std::string* out) {
  std::string result;
  if (!AppendUtf8(text, mode, result)) return false;
  *out = std::move(result);
  return true;
}

bool Utf16ToUtf8Reusing(std::u16string_view text, UtfMode mode, std::string& out) {
  out.clear();
  return AppendUtf8(text, mode, out);
}

bool Utf8ToUtf16(std::string_view text, UtfMode mode, std::u16string* out) {
  std::u16string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t ascii_end = SkipAscii(text, i);
    for (; i < ascii_end; ++i) result.push_back(static_cast<char16_t>(text[i]));
    if (i == text.size()) break;
    char32_t c = 0;
    const size_t length = DecodeUtf8(text.substr(i), &c, mode);
    if (length == 0) {
      if (mode == UtfMode::kStrict) return false;
      result.push_back(static_cast<char16_t>(kReplacementCharacter));
      ++i;
      continue;
    }
    AppendCodePoint(result, c);
    i += length;
  }
  *out = std::move(result);
  return true;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (true) {
    i = SkipAscii(text, i);
    if (i == text.size()) return true;
    char32_t c = 0;
    const size_t length = DecodeUtf8(text.substr(i), &c, UtfMode::kStrict);
    if (length == 0) return false;
    i += length;
  }
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  Utf16ToUtf8(text, UtfMode::kLenient, &out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(text, UtfMode::kLenient, &out);
  return out;
}

std::string Utf16ToWtf8(std::u16string_view text) {
  std::string out;
  Utf16ToUtf8(text, UtfMode::kWtf8, &out);
  return out;
}

std::u16string Wtf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(text, UtfMode::kWtf8, &out);
  return out;
}

}  // namespace winemu
