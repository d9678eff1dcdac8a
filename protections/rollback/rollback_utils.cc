// The path, filter and text routines of file rollback.
#include "protections/rollback/rollback_utils.h"

#include <cstdio>
#include <locale>
#include <string>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volume_info.h"

namespace RollbackUtils {
namespace {

constexpr char kUnit[] = "RollbackUtils";
// EscapeRegex searches this without its terminator. Only ASCII belongs here, because the search
// goes byte by byte through UTF-8.
constexpr char kRegexSpecials[] = "/\\.^$|[]()!?*+-";

struct AttributeName {
  uint32_t bit;
  const char* name;
};
// The row order is the order in which the names reach the document, and a bit without a row is
// reported as hex.
constexpr AttributeName kAttributeNames[] = {
    {0x20, "archive"},
    {0x800, "compressed"},
    {0x40, "device"},
    {0x10, "directory"},
    {0x4000, "encrypted"},
    {0x2, "hidden"},
    {0x8000, "integrity_stream"},
    {0x80, "normal"},
    {0x2000, "not_content_indexed"},
    {0x20000, "no_scrub_data"},
    {0x1000, "offline"},
    {0x1, "readonly"},
    {0x400000, "recall_on_data_access"},
    {0x40000, "recall_on_open"},
    {0x400, "reparse_point"},
    {0x200, "sparse"},
    {0x4, "system"},
    {0x100, "temporary"},
    {0x10000, "virtual"},
};

}  // namespace

// The text takes 38 characters with its braces, so the buffer has room for the terminator. The hex
// digits are upper case and zero-padded: a Data2 of 0x1F gives "001F".
WString GuidToString(const winemu::GUID& g) {
  char text[48];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return winemu::Utf8ToUtf16(text);
}

// The drive letter is the character before the first colon, so "C:\a" and "\\?\C:\a" both query
// "C:". A path without a drive and a failed query both give an empty list.
std::vector<WString> QueryDosDeviceNames(WStringView path) {
  std::vector<WString> out;
  const size_t colon = path.find(u':');
  if (colon == WStringView::npos || colon == 0) return out;
  const char16_t drive[3] = {path[colon - 1], u':', 0};
  std::vector<char16_t> targets(1024);
  winemu::DWORD stored = 0;
  for (;;) {
    stored =
        winemu::QueryDosDeviceW(drive, targets.data(), static_cast<winemu::DWORD>(targets.size()));
    if (stored != 0) break;
    const winemu::DWORD error = winemu::GetLastError();
    // The buffer doubles from 1024 characters up to 1048576. If that is still too small, the error
    // is logged like any other.
    if (error == winemu::ERROR_INSUFFICIENT_BUFFER && targets.size() < (1u << 20)) {
      targets.assign(targets.size() * 2, 0);
      continue;
    }
    TK_UNIT_LOG(kUnit, kLogError, "QueryDosDeviceW failed: %u", static_cast<unsigned>(error));
    return out;
  }
  // The targets lie one after another, each with its own terminator, and an empty one ends the
  // list. For "A", "BC" and the end mark, i goes 0, 2, 5 and stops there.
  for (winemu::DWORD i = 0; i < stored && i < targets.size();) {
    const WString target(targets.data() + i);
    if (target.empty()) break;
    out.push_back(target);
    i += static_cast<winemu::DWORD>(target.size()) + 1;
  }
  return out;
}

// Cuts at the first colon only, so "C:\a:s" gives "\a:s" and a stream name survives. Without a
// colon the result is empty.
WString GetPartialPath(WStringView path) {
  const size_t colon = path.find(u':');
  if (colon == WStringView::npos) return WString();
  return WString(path.substr(colon + 1));
}

bool IsPathAllowed(WStringView path, const FilterLib::FilterList& block_list,
                   const FilterLib::FilterList& allow_list) {
  Quorvel::QuorvelMap document;
  Quorvel::QuorvelMap file;
  if (file.SetStringFromWide("path", path) != kStatusSuccess ||
      document.SetMap("file", file) != kStatusSuccess) {
    // A path that cannot be shown to the filters is never reverted.
    return false;
  }
  // The block list is asked first, so a path on both lists is refused. An empty allow list admits
  // whatever was not blocked.
  if (!block_list.IsEmpty() && block_list.Match(document)) return false;
  if (!allow_list.IsEmpty()) return allow_list.Match(document);
  return true;
}

// The pattern is used as given, so callers escape literal text first. Each call appends one more
// entry and keeps the earlier ones.
NimboStatus AddPathExclusion(Quorvel::QuorvelMap& filter_document, WStringView regex) {
  Quorvel::QuorvelMap included;
  TK_RETURN_IF_ERROR(included.SetString("operator", "included"));
  TK_RETURN_IF_ERROR(included.SetString("field", "file.path"));
  TK_RETURN_IF_ERROR(included.SetString("type", "regex_caseless"));
  TK_RETURN_IF_ERROR(included.SetStringFromWide("value", regex));
  // The existence entry keeps the pattern from standing alone, which the
  // list compiler refuses; its reader knows it by the "type" word.
  Quorvel::QuorvelMap exists;
  TK_RETURN_IF_ERROR(exists.SetString("type", "exists"));
  TK_RETURN_IF_ERROR(exists.SetString("operator", "exists"));
  TK_RETURN_IF_ERROR(exists.SetString("field", "file.path"));
  Quorvel::QuorvelMap simple;
  TK_RETURN_IF_ERROR(simple.SetString("type", "simple"));
  TK_RETURN_IF_ERROR(simple.AppendMap("entries", included));
  TK_RETURN_IF_ERROR(simple.AppendMap("entries", exists));
  TK_RETURN_IF_ERROR(filter_document.EnsureVector("entries"));
  return filter_document.AppendMap("entries", simple);
}

NimboStatus AddDirectoryExclusion(Quorvel::QuorvelMap& filter_document, WStringView directory) {
  // The restore shows the filters volume-relative paths, so the pattern
  // holds the directory without its drive, whatever form it came in.
  const size_t colon = directory.find(u':');
  if (colon == WStringView::npos || colon == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Path does not contain disk: %S", WString(directory).c_str());
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  // Only the directory is escaped, since the anchors and ".*" must keep their regex meaning.
  // "C:\Data" becomes "^\\Data.*$", and "C:" alone becomes "^.*$", which covers the whole volume.
  const WString pattern = u"^" + EscapeRegex(directory.substr(colon + 1)) + u".*$";
  return AddPathExclusion(filter_document, pattern);
}

// Bytes of multi-byte UTF-8 characters are all 0x80 or above and never equal a special, so no
// character is split. "a.b" becomes "a\.b".
WString EscapeRegex(WStringView text) {
  const std::string utf8 = winemu::Utf16ToUtf8(text);
  std::string escaped;
  escaped.reserve(utf8.size() * 2);
  for (const char c : utf8) {
    if (c != '\0' && std::char_traits<char>::find(kRegexSpecials, sizeof(kRegexSpecials) - 1, c)) {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return winemu::Utf8ToUtf16(escaped);
}

void AppendFileAttributes(int32_t attributes, Quorvel::QuorvelMap& document) {
  // As bits, -1 would match every row, so it is answered before the table is read.
  if (attributes == -1) {
    (void)document.AppendString("attributes", "invalid");
    return;
  }
  uint32_t rest = static_cast<uint32_t>(attributes);
  for (const AttributeName& row : kAttributeNames) {
    if (rest & row.bit) (void)document.AppendString("attributes", row.name);
  }
  // What remains has no name: 0x80000021 gives "archive", "readonly" and then "0x80000000".
  for (const AttributeName& row : kAttributeNames) rest &= ~row.bit;
  if (rest != 0) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", rest);
    (void)document.AppendString("attributes", text);
  }
}

std::vector<WString> SplitString(WStringView text, size_t start, WStringView separator) {
  std::vector<WString> pieces;
  // An empty separator would be found at the same place forever, and a start past the end would
  // make substr throw. A start equal to the size is valid and gives one empty piece.
  if (separator.empty() || start > text.size()) return pieces;
  size_t from = start;
  for (;;) {
    const size_t at = text.find(separator, from);
    if (at == WStringView::npos) break;
    pieces.emplace_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  // The tail is added even when empty, so "a,,b," split at "," gives "a", "", "b" and "".
  pieces.emplace_back(text.substr(from));
  return pieces;
}

// Each UTF-16 unit is mapped alone through the global locale, so the length never changes and
// surrogate pairs are not seen as one character.
WString ToUpper(WStringView text) {
  WString out(text);
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (char16_t& c : out) c = static_cast<char16_t>(facet.toupper(static_cast<wchar_t>(c)));
  return out;
}

}  // namespace RollbackUtils
