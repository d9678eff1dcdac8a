// CompressLib::IsSafeEntryName: the rule every name added by the archive
// writer must pass, so that an archive never carries a name that would
// escape the directory it is extracted into.
#include <cstdint>
#include <string_view>

#include "foundation/compress_lib.h"

namespace CompressLib {
namespace {

// True when `name` is well-formed UTF-8 without overlong forms, surrogates
// or values above U+10FFFF.
bool IsValidUtf8(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    const uint8_t lead = static_cast<uint8_t>(name[i]);
    size_t extra = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (name.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t next = static_cast<uint8_t>(name[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  if (name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return IsValidUtf8(name);
}

}  // namespace CompressLib
