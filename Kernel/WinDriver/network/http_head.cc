/*
 * Works on raw bytes in two separate steps: one recognises a complete request head at the start of
 * a buffer and gives its length, the other copies a head line by line and puts a mark where
 * credential values stood. The copy goes on counting after the output is full, so its result is
 * the size needed and not the size written. Nothing is allocated and no state outlives a call.
 */
#include "Kernel/WinDriver/network/http_head.h"

#include <cstring>
#include <string_view>

namespace windriver {

namespace {

// The trailing space is part of the match, so "GETX /" is not taken for a GET. The comparison is
// case-sensitive.
constexpr std::string_view kMethods[] = {"GET ",    "POST ",  "PUT ",    "HEAD ",
                                         "DELETE ", "TRACE ", "CONNECT "};
constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                                   "set-cookie"};

// Folds ASCII letters of `a` alone; an upper-case letter in `lower` could never match.
bool EqualNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsCredentialHeader(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view credential : kCredentialHeaders) {
    if (EqualNoCase(name, credential)) return true;
  }
  return false;
}

// Appends `piece`, writing what fits.
void Put(uint8_t* out, size_t capacity, size_t* at, std::string_view piece) {
  // `*at` advances even when nothing fits: with capacity 10 and `*at` 8, a 5-byte piece writes 2
  // bytes and leaves `*at` at 13.
  if (*at < capacity) {
    const size_t n = piece.size() < capacity - *at ? piece.size() : capacity - *at;
    std::memcpy(out + *at, piece.data(), n);
  }
  *at += piece.size();
}

}  // namespace

size_t HttpRequestHeadLength(const uint8_t* data, size_t length, size_t limit) {
  const std::string_view text(reinterpret_cast<const char*>(data), length);
  bool method = false;
  for (std::string_view m : kMethods) method = method || text.starts_with(m);
  if (!method) return 0;
  const size_t end = text.find("\r\n\r\n");
  // The blank line counts towards the limit: an end found at 96 gives length 100, which passes a
  // limit of 100 but not of 99.
  if (end == std::string_view::npos || end + 4 > limit) return 0;
  if (text.substr(0, end).find("HTTP/") == std::string_view::npos) return 0;
  return end + 4;
}

size_t RedactHttpHead(const uint8_t* head, size_t length, uint8_t* out, size_t capacity) {
  const std::string_view text(reinterpret_cast<const char*>(head), length);
  size_t at = 0;
  size_t line_start = 0;
  bool request_line = true;
  bool in_credential = false;  // folded lines continue the header before them
  while (line_start < text.size()) {
    size_t line_end = text.find("\r\n", line_start);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 2;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    const bool folded = !request_line && (line.starts_with(' ') || line.starts_with('\t'));
    if (folded && in_credential) {
      // A continuation of a credential value: dropped with the value.
    } else if (!request_line && colon != std::string_view::npos &&
               IsCredentialHeader(line.substr(0, colon))) {
      in_credential = true;
      // The name and its colon stay; the value gives way to the mark.
      Put(out, capacity, &at, line.substr(0, colon + 1));
      Put(out, capacity, &at, " ");
      Put(out, capacity, &at, kRedactedMark);
      Put(out, capacity, &at, line.ends_with("\r\n") ? "\r\n" : "");
    } else {
      // A folded line that gets here continues an ordinary header, so it is copied and the flag
      // stays false.
      if (!folded) in_credential = false;
      Put(out, capacity, &at, line);
    }
    request_line = false;
    line_start = line_end;
  }
  return at;
}

}  // namespace windriver
