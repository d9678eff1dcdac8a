// CompressLib::IsSafeEntryName: the rule every name added by the archive
// writer must pass, so that an archive never carries a name that would
// escape the directory it is extracted into.
#include <string_view>

#include "foundation/compression/compress_lib.h"
#include "winemu/base/utf_codec.h"

namespace CompressLib {
namespace {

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
  return winemu::IsValidUtf8(name);
}

}  // namespace CompressLib
