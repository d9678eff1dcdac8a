#include "platform/paths/path_text.h"

#include <climits>
#include <string_view>
#include <vector>

#include "platform/paths/path_pattern.h"
#include "winemu/base/string_mapping.h"
#include "winemu/base/utf_codec.h"

namespace EntryOpener {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The network form of `rest` ("srv\share\..."), or false.
bool NetworkLongPath(std::string_view rest, WString& out) {
  if (rest.find('\0') != std::string_view::npos) return false;
  std::string joined;
  size_t pieces = 0;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view piece = rest.substr(start, end - start);
    start = end + 1;
    if (piece == "..") return false;
    if (piece.empty() || piece == ".") continue;
    if (pieces++ > 0) joined.push_back('\\');
    joined.append(piece);
  }
  if (pieces < 2) return false;
  WString wide;
  if (!Utf8ToUtf16(joined.data(), joined.size(), wide)) return false;
  out = u"\\\\?\\UNC\\" + wide;
  return true;
}

}  // namespace

bool ToLongPath(const std::string& path, WString& out) {
  const std::string_view text(path);
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  if (text.substr(0, kUncPrefix.size()) == kUncPrefix) {
    return NetworkLongPath(text.substr(kUncPrefix.size()), out);
  }
  const bool long_drive = text.substr(0, 4) == "\\\\?\\";
  if (!long_drive && text.size() >= 3 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    // "\\.\device" and "\\?\..." are no network paths.
    if (text[2] == '.' || text[2] == '?') return false;
    return NetworkLongPath(text.substr(2), out);
  }
  std::string normalized;
  if (FileEnum::NormalizeDrivePath(path.data(), path.size(), normalized) != kStatusSuccess) {
    return false;
  }
  WString wide;
  if (!Utf8ToUtf16(normalized.data(), normalized.size(), wide)) return false;
  out = u"\\\\?\\" + wide;
  return true;
}

bool Utf8ToUtf16(const char* bytes, size_t length, WString& out) {
  const std::string_view text(bytes, length);
  WString result;
  result.reserve(length);
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      result.push_back(byte);
      ++i;
      continue;
    }
    // The WTF-8 decoder: well-formed UTF-8 and the three-byte form of a
    // surrogate; 0 for anything else.
    char32_t code_point = 0;
    const size_t used = winemu::DecodeUtf8(text.substr(i), &code_point, winemu::UtfMode::kWtf8);
    if (used == 0) return false;
    // A high half directly followed by a low half is a pair written as two
    // three-byte forms (CESU-8): it would become one character, which the
    // way back writes as four bytes, so the name would not survive. Only
    // an unpaired half has a three-byte form. (A high half ends the result
    // only when its three-byte form came last: a four-byte sequence ends
    // in a low half.)
    if (winemu::IsLowSurrogate(code_point) && !result.empty() &&
        winemu::IsHighSurrogate(result.back())) {
      return false;
    }
    char16_t units[2];
    result.append(units, winemu::EncodeUtf16(code_point, units));
    i += used;
  }
  out = std::move(result);
  return true;
}

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  return winemu::Utf16ToWtf8(std::u16string_view(units, count));
}

WString ToUpperInvariant(const char16_t* units, size_t count) {
  WString text(units, count);
  if (count == 0 || count > static_cast<size_t>(INT_MAX)) return text;
  WString upper(count, u'\0');
  const int mapped = winemu::LCMapStringEx(winemu::LOCALE_NAME_INVARIANT, winemu::LCMAP_UPPERCASE,
                                           units, static_cast<int>(count), upper.data(),
                                           static_cast<int>(count), nullptr, nullptr, 0);
  return mapped == static_cast<int>(count) ? upper : text;
}

NimboStatus WidenPath(const std::string& text, WString& out) {
  return Utf8ToUtf16(text.data(), text.size(), out) ? kStatusSuccess : kStatusInvalidInput;
}

}  // namespace EntryOpener
