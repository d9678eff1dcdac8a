// StringLib's splitting, trimming, tokenizing, replacing, case, prefix and
// suffix tests, narrower decimal parsers and appenders.
#include "document/text/string_lib.h"

#include <cstring>

#include "core/logging/unit_trace.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

NimboStatus PassOn(NimboStatus status) {
  TK_UNIT_TRACE_SET(kUnit, status);
  return status;
}

// White space of the C locale; bytes from 0x80 never are.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char16_t WideToLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

}  // namespace

// ---- Splitting, trimming, tokenizing, replacing ------------------------

NimboStatus Split(std::string_view text, char delimiter, std::vector<std::string>& out) {
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (text.find(delimiter) == std::string_view::npos) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  }
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return kStatusSuccess;
}

NimboStatus SplitOrWhole(std::string_view text, char delimiter, std::vector<std::string>& out) {
  if (text.empty()) {
    out.clear();
    return kStatusSuccess;
  }
  if (text.find(delimiter) != std::string_view::npos) {
    const NimboStatus status = Split(text, delimiter, out);
    if (status != kStatusSuccess) return PassOn(status);
    return kStatusSuccess;
  }
  out.clear();
  out.emplace_back(text);
  return kStatusSuccess;
}

NimboStatus SplitWide(WStringView text, char delimiter, std::vector<WString>& out) {
  std::string narrow;
  NimboStatus status = WideToUtf8(text, narrow);
  if (status != kStatusSuccess) return PassOn(status);
  std::vector<std::string> pieces;
  status = Split(narrow, delimiter, pieces);
  if (status != kStatusSuccess) return PassOn(status);
  out.clear();
  for (const std::string& piece : pieces) {
    WString wide;
    status = Utf8ToWide(piece, wide);
    if (status != kStatusSuccess) return PassOn(status);
    out.push_back(std::move(wide));
  }
  return kStatusSuccess;
}

NimboStatus SplitWideOrWhole(WStringView text, char delimiter, std::vector<WString>& out) {
  if (text.empty()) {
    out.clear();
    return kStatusSuccess;
  }
  // The delimiter is looked for in the UTF-8 form, as SplitWide cuts it.
  std::string narrow;
  NimboStatus status = WideToUtf8(text, narrow);
  if (status != kStatusSuccess) return PassOn(status);
  if (narrow.find(delimiter) != std::string::npos) {
    status = SplitWide(text, delimiter, out);
    if (status != kStatusSuccess) return PassOn(status);
    return kStatusSuccess;
  }
  out.clear();
  out.emplace_back(text);
  return kStatusSuccess;
}

std::vector<WString> SplitAtSeparator(WStringView text, WStringView separator) {
  if (separator.empty()) {
    (void)TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    return {WString(text)};
  }
  WString joined;
  joined.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(separator); at != WStringView::npos;
       at = text.find(separator, start)) {
    joined.append(text.substr(start, at - start));
    joined.push_back(u',');
    start = at + separator.size();
  }
  joined.append(text.substr(start));
  std::vector<WString> out;
  (void)SplitWideOrWhole(joined, ',', out);
  return out;
}

NimboStatus SplitMultiString(const char16_t* chars, size_t count, std::vector<WString>& out) {
  if (chars == nullptr || count == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (chars[count - 1] == 0) --count;
  if (count >= 2 && chars[count - 1] == 0) --count;
  size_t start = 0;
  while (start < count) {
    size_t end = start;
    while (end < count && chars[end] != 0) ++end;
    out.emplace_back(chars + start, end - start);
    start = end + 1;
  }
  return kStatusSuccess;
}

std::string& Trim(std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  if (first == text.size()) {
    text.clear();
    return text;
  }
  size_t last = text.size();
  while (last > first && IsSpace(text[last - 1])) --last;
  text.erase(last);
  text.erase(0, first);
  return text;
}

NimboStatus ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  // Built into a new string so that the work stays linear in the text.
  std::string result;
  size_t start = 0;
  size_t found = text.find(from);
  if (found == std::string::npos) return kStatusSuccess;
  result.reserve(text.size());
  while (found != std::string::npos) {
    result.append(text, start, found - start);
    result.append(to);
    start = found + from.size();
    found = text.find(from, start);
  }
  result.append(text, start, std::string::npos);
  text = std::move(result);
  return kStatusSuccess;
}

Tokenizer::Tokenizer(const char* text) {
  if (text == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    buffer_.clear();
    next_position_ = 1;
    length_ = 0;
    return;
  }
  length_ = std::strlen(text);
  buffer_.assign(text, length_ + 1);
  next_position_ = 0;
}

const char* Tokenizer::Next(const char* separator) {
  if (next_position_ > length_ || buffer_.empty()) return nullptr;
  char* token = buffer_.data() + next_position_;
  const size_t separator_length = separator == nullptr ? 0 : std::strlen(separator);
  char* found = separator_length == 0 ? nullptr : std::strstr(token, separator);
  if (found == nullptr) {
    next_position_ = length_ + 1;
    return token;
  }
  *found = '\0';
  next_position_ = static_cast<uint64_t>(found - buffer_.data()) + separator_length;
  return token;
}

// ---- Case and comparison -----------------------------------------------

int ToLowerChar(int character) {
  const int byte = character & 0xFF;
  return (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(ToLowerChar(static_cast<unsigned char>(c)));
}

bool CharEqualsNoCase(char a, char b) {
  return ToLowerChar(static_cast<unsigned char>(a)) == ToLowerChar(static_cast<unsigned char>(b));
}

bool WideCharEqualsNoCase(char16_t a, char16_t b) { return WideToLower(a) == WideToLower(b); }

bool HasPrefix(std::string_view text, std::string_view prefix) {
  if (text.empty() || prefix.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWith(WStringView text, WStringView prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWithWide(WStringView text, WStringView suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- Decimal parsing ---------------------------------------------------

NimboStatus ParseU16(const char* text, size_t length, uint16_t* out) {
  if (text == nullptr || out == nullptr || length == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  uint32_t value = 0;
  const NimboStatus status = String::ParseU32(text, length, &value);
  if (status != kStatusSuccess) return PassOn(status);
  if (value > UINT16_MAX) return TK_UNIT_FAIL(kUnit, kStatusOverflowDetected);
  *out = static_cast<uint16_t>(value);
  return kStatusSuccess;
}

NimboStatus ParseS32(const char* text, size_t length, int32_t* out) {
  if (text == nullptr || out == nullptr || length == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  int64_t value = 0;
  const NimboStatus status = String::ParseS64(text, length, &value);
  if (status != kStatusSuccess) return PassOn(status);
  if (value < INT32_MIN || value > INT32_MAX) return TK_UNIT_FAIL(kUnit, kStatusOverflowDetected);
  *out = static_cast<int32_t>(value);
  return kStatusSuccess;
}

// ---- Appenders ---------------------------------------------------------

void AppendAsciiToWide(WString& out, const char* chars, size_t count) {
  if (chars == nullptr || count == 0) return;
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char byte = static_cast<unsigned char>(chars[i]);
    out.push_back(byte >= 0x80 ? u'?' : static_cast<char16_t>(byte));
  }
}

NimboStatus AppendHexToWide(WString& out, uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  char16_t digits[8];
  size_t first = sizeof(digits) / sizeof(digits[0]);
  do {
    digits[--first] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out.append(digits + first, sizeof(digits) / sizeof(digits[0]) - first);
  return kStatusSuccess;
}

WString ToWide(std::string_view text) {
  WString wide;
  if (Utf8ToWide(text, wide) != kStatusSuccess) return WString();
  return wide;
}

}  // namespace StringLib
