#include "platform/paths/path_pattern.h"

#include <new>
#include <string_view>

#include "platform/paths/path_text.h"

namespace FileEnum {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// "X:\" or "X:/" at the start.
bool HasDriveStart(std::string_view text) {
  return text.size() >= 3 && IsAsciiLetter(text[0]) && text[1] == ':' && IsSeparator(text[2]);
}

// Calls `piece` for each piece of `text` from byte 3 on, cut at '\' and '/'
// (empty pieces included); stops at the first piece it returns false for.
template <typename Piece>
bool ForEachPiece(std::string_view text, Piece piece) {
  size_t start = 3;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    if (!piece(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool IsRefusedPiece(std::string_view piece) {
  for (char c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == ':' || c == '<' || c == '>' || c == '|') return true;
  }
  return piece.back() == '.' || piece.back() == ' ';
}

bool HasNonAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Past one UTF-8 character: the byte at `at` and the continuation bytes
// after it.
size_t NextCharacter(std::string_view text, size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

bool MatchBytes(std::string_view pattern, std::string_view name, bool ignore_case) {
  size_t i = 0;
  size_t j = 0;
  bool star = false;
  size_t resume = 0;  // in the pattern, after the last star
  size_t mark = 0;    // in the name, where that star's run ends for now
  while (j < name.size()) {
    if (i < pattern.size() && pattern[i] == '*') {
      star = true;
      resume = i + 1;
      mark = j;
      ++i;
    } else if (i < pattern.size() && pattern[i] == '?') {
      ++i;
      j = NextCharacter(name, j);
    } else if (i < pattern.size() &&
               (pattern[i] == name[j] ||
                (ignore_case && LowerAscii(pattern[i]) == LowerAscii(name[j])))) {
      ++i;
      ++j;
    } else {
      if (!star) return false;
      mark = NextCharacter(name, mark);
      j = mark;
      i = resume;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

}  // namespace

NimboStatus NormalizeDrivePath(const char* text, size_t length, std::string& out) {
  if (text == nullptr || length == 0 || length > kMaxPatternBytes) return kStatusInvalidInput;
  std::string_view view(text, length);
  if (view.find('\0') != std::string_view::npos) return kStatusInvalidInput;
  if (view.substr(0, 4) == "\\\\?\\") view.remove_prefix(4);
  if (!HasDriveStart(view)) return kStatusInvalidInput;
  try {
    std::string result;
    result.reserve(view.size());
    result.push_back(UpperAscii(view[0]));
    result.append(":\\");
    const bool accepted = ForEachPiece(view, [&result](std::string_view piece) {
      if (piece.empty() || piece == ".") return true;
      if (piece == ".." || IsRefusedPiece(piece)) return false;
      if (result.back() != '\\') result.push_back('\\');
      result.append(piece);
      return true;
    });
    if (!accepted) return kStatusInvalidInput;
    out = std::move(result);
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  }
}

NimboStatus SplitPattern(const std::string& normalized, ParsedPattern& out) {
  if (!HasDriveStart(normalized)) return kStatusInvalidInput;
  try {
    std::vector<std::string_view> pieces;
    (void)ForEachPiece(normalized, [&pieces](std::string_view piece) {
      if (!piece.empty()) pieces.push_back(piece);
      return true;
    });
    ParsedPattern parsed;
    if (!pieces.empty() && pieces.back() == "**") {
      parsed.recursive = true;
      pieces.pop_back();
    }
    size_t split = pieces.size();
    for (size_t k = 0; k < pieces.size(); ++k) {
      const std::string_view piece = pieces[k];
      if (piece == "**") return kStatusInvalidInput;
      if (split == pieces.size()) {
        if (HasWildcard(piece.data(), piece.size())) split = k;
        continue;
      }
      if (piece == "." || piece == "..") return kStatusInvalidInput;
    }
    parsed.root.push_back(UpperAscii(normalized[0]));
    parsed.root.append(":\\");
    for (size_t k = 0; k < split; ++k) {
      if (k > 0) parsed.root.push_back('\\');
      parsed.root.append(pieces[k]);
    }
    for (size_t k = split; k < pieces.size(); ++k) parsed.components.emplace_back(pieces[k]);
    out = std::move(parsed);
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  }
}

NimboStatus ParsePattern(const char* text, size_t length, std::string& normalized,
                         ParsedPattern& parsed) {
  std::string path;
  NimboStatus status = NormalizeDrivePath(text, length, path);
  if (status != kStatusSuccess) return status;
  ParsedPattern split;
  status = SplitPattern(path, split);
  if (status != kStatusSuccess) return status;
  const char last = text[length - 1];
  split.trailingSeparator =
      IsSeparator(last) || (length > 1 && last == '.' && IsSeparator(text[length - 2]));
  normalized = std::move(path);
  parsed = std::move(split);
  return kStatusSuccess;
}

bool HasWildcard(const char* text, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    if (text[k] == '*' || text[k] == '?') return true;
  }
  return false;
}

bool WildcardMatch(const char* component, size_t component_length, const char* name,
                   size_t name_length, bool ignore_case) {
  const std::string_view pattern(component, component_length);
  const std::string_view text(name, name_length);
  if (ignore_case && (HasNonAscii(pattern) || HasNonAscii(text))) {
    WString wide_pattern;
    WString wide_text;
    if (EntryOpener::Utf8ToUtf16(pattern.data(), pattern.size(), wide_pattern) &&
        EntryOpener::Utf8ToUtf16(text.data(), text.size(), wide_text)) {
      const WString upper_pattern =
          EntryOpener::ToUpperInvariant(wide_pattern.data(), wide_pattern.size());
      const WString upper_text = EntryOpener::ToUpperInvariant(wide_text.data(), wide_text.size());
      return MatchBytes(EntryOpener::Utf16ToUtf8(upper_pattern.data(), upper_pattern.size()),
                        EntryOpener::Utf16ToUtf8(upper_text.data(), upper_text.size()), false);
    }
  }
  return MatchBytes(pattern, text, ignore_case);
}

}  // namespace FileEnum
