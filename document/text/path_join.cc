#include "document/text/path_join.h"

#include <algorithm>
#include <vector>

namespace StringLib {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool HasDrivePrefix(WStringView text) {
  return text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == u':';
}

// The length of the root name at the start of text: 2 for 'X:'; 3 for the
// prefixes '\\?\', '\\.\' and '\??\' (the separator after them is the root
// directory); the server part of '\\server' up to the next separator; 0 when
// there is none.
size_t RootNameLength(WStringView text) {
  if (text.size() < 2) return 0;
  if (HasDrivePrefix(text)) return 2;
  if (!IsSeparator(text[0])) return 0;
  if (text.size() >= 4 && IsSeparator(text[3]) && (text.size() == 4 || !IsSeparator(text[4])) &&
      ((IsSeparator(text[1]) && (text[2] == u'?' || text[2] == u'.')) ||
       (text[1] == u'?' && text[2] == u'?'))) {
    return 3;
  }
  if (text.size() >= 3 && IsSeparator(text[1]) && !IsSeparator(text[2])) {
    const auto end = std::find_if(text.begin() + 3, text.end(), IsSeparator);
    return static_cast<size_t>(end - text.begin());
  }
  return 0;
}

// Absolute in the Windows sense: 'X:' followed by a separator, or any other
// root name (the prefixes and UNC servers are always absolute).
bool IsAbsolute(WStringView text) {
  if (HasDrivePrefix(text)) return text.size() >= 3 && IsSeparator(text[2]);
  return RootNameLength(text) != 0;
}

// The elements of a path in iteration order: root name, root directory,
// each file name, and an empty element for trailing separators.
std::vector<WStringView> Elements(WStringView path) {
  std::vector<WStringView> elements;
  const size_t root_name = RootNameLength(path);
  if (root_name > 0) elements.push_back(path.substr(0, root_name));
  size_t at = root_name;
  size_t run = at;
  while (run < path.size() && IsSeparator(path[run])) ++run;
  if (run > at) elements.push_back(path.substr(at, run - at));
  at = run;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    elements.push_back(path.substr(at, end - at));
    if (end == path.size()) break;
    size_t next = end;
    while (next < path.size() && IsSeparator(path[next])) ++next;
    if (next == path.size()) {
      elements.push_back(WStringView());
      break;
    }
    at = next;
  }
  return elements;
}

// result /= element, by the Windows path-append rule.
void Append(WString& result, WStringView element) {
  if (IsAbsolute(element)) {
    result.assign(element);
    return;
  }
  const size_t my_root = RootNameLength(result);
  const size_t other_root = RootNameLength(element);
  if (other_root != 0 && WStringView(result).substr(0, my_root) != element.substr(0, other_root)) {
    result.assign(element);
    return;
  }
  if (other_root < element.size() && IsSeparator(element[other_root])) {
    result.erase(my_root);
  } else if (my_root == result.size()) {
    // Only a root name (or nothing): a drive such as 'C:' takes the next
    // name directly ('C:x' is relative to the drive's current directory).
    if (my_root >= 3) result.push_back(u'\\');
  } else if (!IsSeparator(result.back())) {
    result.push_back(u'\\');
  }
  result.append(element.substr(other_root));
}

}  // namespace

void NormalizePath(WStringView path, WString& out) { out = NormalizePathCopy(path); }

WString NormalizePathCopy(WStringView path) {
  WString result;
  result.reserve(path.size());
  for (WStringView element : Elements(path)) Append(result, element);
  return result;
}

}  // namespace StringLib
