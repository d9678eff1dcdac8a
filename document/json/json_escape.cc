// StringLib's JSON string escaping and the repair of byte strings that
// claim to be UTF-8. Both judge bytes only: the repair checks the structure
// of the sequences (lead byte and continuation count), not the values they
// encode, because its output only has to be safe to place in a document.
#include <cstring>

#include "core/status.h"
#include "document/text/text_conversion.h"
#include "document/utf/utf_codec.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";
constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the structurally well-formed UTF-8 sequence at text[i], or 0
// when the byte there does not start one (a stray continuation byte, a lead
// byte 11111xxx, or a lead byte whose continuations are missing).
// The length of the well-formed UTF-8 sequence at text[i], or 0 when the
// bytes there are not one: overlong forms, encoded surrogates and values
// above U+10FFFF are not well-formed, as in the decoders.
size_t SequenceLength(const char* text, size_t length, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  uint32_t code_point = 0;
  return Unicode::ScanUtf8(reinterpret_cast<const uint8_t*>(text + i), length - i, &code_point);
}

bool PointsInto(const char* chars, const std::string& s) {
  const auto p = reinterpret_cast<uintptr_t>(chars);
  const auto b = reinterpret_cast<uintptr_t>(s.data());
  // The string's buffer holds capacity characters and its terminator.
  return p >= b && p <= b + s.capacity();
}

}  // namespace

size_t JsonEscapeExtra(const char* chars, size_t length) {
  if (chars == nullptr) return 0;
  size_t extra = 0;
  for (size_t i = 0; i < length; ++i)
    extra += JsonEscapeWeight[static_cast<unsigned char>(chars[i])];
  return extra;
}

NimboStatus EscapeJson(const char* chars, size_t length, size_t extra, std::string& out) {
  if (chars == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (PointsInto(chars, out)) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (extra == 0) {
    out.assign(chars, length);
    return kStatusSuccess;
  }
  out.clear();
  out.reserve(length + extra);
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(chars[i]);
    if (JsonEscapeWeight[c] == 0) continue;
    out.append(chars + plain, i - plain);
    plain = i + 1;
    out.push_back('\\');
    switch (c) {
      case 0x08:
        out.push_back('b');
        break;
      case 0x09:
        out.push_back('t');
        break;
      case 0x0A:
        out.push_back('n');
        break;
      case 0x0C:
        out.push_back('f');
        break;
      case 0x0D:
        out.push_back('r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default: {
        const char escape[5] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
        out.append(escape, sizeof(escape));
        break;
      }
    }
  }
  out.append(chars + plain, length - plain);
  return kStatusSuccess;
}

NimboStatus RepairUtf8(const char* chars, size_t length, std::string& out, bool& had_invalid,
                       bool& needs_escape) {
  if (chars == nullptr) {
    needs_escape = false;
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  had_invalid = false;
  needs_escape = false;
  // Built aside so that chars may lie inside out.
  std::string result;
  result.reserve(2 * length + 1);
  size_t first_high = 0;
  while (first_high < length && static_cast<unsigned char>(chars[first_high]) < 0x80) {
    needs_escape =
        needs_escape || JsonEscapeWeight[static_cast<unsigned char>(chars[first_high])] != 0;
    ++first_high;
  }
  result.append(chars, first_high);
  size_t i = first_high;
  while (i < length) {
    const size_t n = SequenceLength(chars, length, i);
    if (n == 0) {
      const unsigned char c = static_cast<unsigned char>(chars[i]);
      const char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      result.append(escape, sizeof(escape));
      had_invalid = true;
      needs_escape = true;
      ++i;
      continue;
    }
    if (n == 1) {
      needs_escape = needs_escape || JsonEscapeWeight[static_cast<unsigned char>(chars[i])] != 0;
    }
    result.append(chars + i, n);
    i += n;
  }
  out = std::move(result);
  return kStatusSuccess;
}

std::string& ReplaceInvalidUtf8(std::string& text) {
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    const size_t n = SequenceLength(text.data(), length, i);
    if (n == 0) {
      text[i] = '?';
      ++i;
    } else {
      i += n;
    }
  }
  return text;
}

}  // namespace StringLib
