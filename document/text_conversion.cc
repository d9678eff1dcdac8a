// StringLib's strict UTF-16 <-> UTF-8 conversions, environment expansion and
// hexadecimal text. The conversions follow the Windows conversion service
// with its reject-invalid flag: either the whole text converts, or nothing
// is written and the system error ERROR_NO_UNICODE_TRANSLATION is recorded.
#include "document/text_conversion.h"

#include <cstdlib>
#include <cstring>

#include "core/unit_trace.h"
#include "document/string_lib.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

NimboStatus FailConversion() {
  winemu::SetLastError(winemu::ERROR_NO_UNICODE_TRANSLATION);
  TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                             winemu::ERROR_NO_UNICODE_TRANSLATION);
  return kStatusFailureInAnExternalSoftwareComponent;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The UTF-8 length of a UTF-16 text, or false for an unpaired surrogate.
bool Utf8LengthOf(WStringView text, size_t* length) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (IsHighSurrogate(c)) {
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
      ++i;
      n += 4;
    } else if (IsLowSurrogate(c)) {
      return false;
    } else {
      n += 3;
    }
  }
  *length = n;
  return true;
}

// Reads one well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF); false for anything else.
bool DecodeUtf8(std::string_view text, size_t* i, char32_t* code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(*i);
  if (lead < 0x80) {
    *code_point = lead;
    *i += 1;
    return true;
  }
  size_t need = 0;
  char32_t value = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return false;  // stray continuation, C0/C1 overlong lead, F5..FF
  }
  if (text.size() - *i <= need) return false;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(*i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return false;
    value = (value << 6) | (b & 0x3F);
  }
  *code_point = value;
  *i += need + 1;
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const int lower = ToLowerChar(static_cast<unsigned char>(c));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

}  // namespace

// ---- UTF-16 and UTF-8 ----------------------------------------------------

NimboStatus WideToUtf8(WStringView text, std::string& out) {
  if (text.empty()) {
    out.clear();
    return kStatusSuccess;
  }
  size_t length = 0;
  if (!Utf8LengthOf(text, &length)) return FailConversion();
  std::string result;
  result.reserve(length);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(text[i])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      result.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (c >> 6)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (c >> 12)));
      result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (c >> 18)));
      result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  out = std::move(result);
  return kStatusSuccess;
}

NimboStatus WideCharsToUtf8(const char16_t* chars, size_t count, std::string& out) {
  if (chars == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const NimboStatus status = WideToUtf8(WStringView(chars, count), out);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus WideCharsToUtf8Alloc(const char16_t* chars, size_t count, char** out) {
  if (chars == nullptr || out == nullptr || *out != nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  std::string text;
  const NimboStatus status = WideCharsToUtf8(chars, count, text);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return status;
  }
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  return kStatusSuccess;
}

NimboStatus Utf8ToWide(std::string_view text, WString& out) {
  if (text.empty()) {
    out.clear();
    return kStatusSuccess;
  }
  // Sizing pass: validates the whole text before anything is written.
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!DecodeUtf8(text, &i, &c)) return FailConversion();
    units += c >= 0x10000 ? 2 : 1;
  }
  WString result;
  result.reserve(units);
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    DecodeUtf8(text, &i, &c);
    if (c >= 0x10000) {
      c -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(c));
    }
  }
  out = std::move(result);
  return kStatusSuccess;
}

// ---- Environment expansion -----------------------------------------------

NimboStatus ExpandEnvironmentStrings(WStringView text, WString& out) {
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The emulated expansion service cannot fail; the result has no
  // terminator to cut.
  out = winemu::ExpandEnvironmentStringsW(text);
  return kStatusSuccess;
}

// ---- Hexadecimal ---------------------------------------------------------

NimboStatus BytesToHex(const void* bytes, size_t length, std::string& out) {
  if (bytes == nullptr) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusInvalidParameter, winemu::ERROR_INVALID_PARAMETER);
    return kStatusInvalidParameter;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  std::string result(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    result[2 * i] = kDigits[p[i] >> 4];
    result[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  out = std::move(result);
  return kStatusSuccess;
}

NimboStatus HexToBytes(std::string_view hex, Buffer& out) {
  if (hex.size() % 2 != 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Buffer bytes;
  // Decoded bytes may be key material: keep the caller's wipe mark.
  bytes.wipeOnFree = out.wipeOnFree;
  bytes.Reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      // The text may be a key: do not leave its decoded part in freed memory.
      bytes.wipeOnFree = true;
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    const uint8_t byte = static_cast<uint8_t>((high << 4) | low);
    bytes.Append(&byte, 1);
  }
  out.MoveAssign(bytes);
  return kStatusSuccess;
}

}  // namespace StringLib
