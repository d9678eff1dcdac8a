/*
 * Folds, searches, matches and encodes UTF-8 text. Folding decodes a character, maps its code
 * point through a table and encodes it again; malformed bytes pass through one at a time, so bad
 * input never stops a scan. The search folds its text in the same way but records where each
 * folded byte came from, so it can answer in source offsets. Regex work is split in two: a pattern
 * is compiled once and the result is handed to each match. The state kept between calls is one
 * PCRE2 match context per thread.
 */
#include "tyq/util/string_utils.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/logging/unit_trace.h"

namespace StringUtils {
namespace {

constexpr const char* kUnit = "StringUtils";

struct FoldRange {
  uint32_t first;
  uint8_t count;
  uint8_t stride;
  int32_t delta;
};

#include "tyq/util/case_fold_table.inc"

// Code points below 2048 index the direct table; the others search the ranges, which must be
// sorted by `first`. A range with first 3000, count 3 and stride 2 covers 3000, 3002 and 3004:
// 3003 fails the modulo test, 3006 gives 6 / 2 = 3, which is not below the count, and both come
// back unchanged.
uint32_t FoldCodePoint(uint32_t cp) {
  if (cp < 2048) return kFoldDirect[cp];
  const FoldRange* begin = kFoldRanges;
  const FoldRange* end = kFoldRanges + sizeof(kFoldRanges) / sizeof(kFoldRanges[0]);
  const FoldRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t v, const FoldRange& r) { return v < r.first; });
  if (it == begin) return cp;
  --it;
  const uint32_t distance = cp - it->first;
  if (distance % it->stride == 0 && distance / it->stride < it->count) {
    // The sum is done in signed 64 bits because `delta` may be negative.
    return static_cast<uint32_t>(static_cast<int64_t>(cp) + it->delta);
  }
  return cp;
}

// Decodes one well-formed character at `p`; 0 when the bytes form none.
size_t Decode(const unsigned char* p, size_t left, uint32_t& cp) {
  // Reads p[0] unchecked, so `left` must be at least 1.
  const unsigned char b = p[0];
  size_t length;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 84 AA gives 0x2, then 0x84, then 0x212A.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // `min` refuses forms longer than needed: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Checks no range and writes no terminator; `out` needs room for 4 bytes.
size_t Encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Folds the character at `p` into `out` (1 to 4 bytes); gives the number of
// source bytes it took.
size_t FoldOne(const unsigned char* p, size_t left, char* out, size_t& written) {
  uint32_t cp = 0;
  const size_t length = Decode(p, left, cp);
  // Taking a single byte keeps the scan moving and lets it pick up again at the next well-formed
  // character.
  if (length == 0) {
    out[0] = static_cast<char>(p[0]);
    written = 1;
    return 1;
  }
  written = Encode(FoldCodePoint(cp), out);
  return length;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// `text` must not view `out`, since growing `out` can move its bytes.
void FoldCaseAppend(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  char buffer[4];
  while (i < text.size()) {
    if (p[i] < 0x80) {
      const unsigned char c = p[i++];
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    size_t written = 0;
    i += FoldOne(p + i, text.size() - i, buffer, written);
    out.append(buffer, written);
  }
}

std::string FoldCase(std::string_view text) {
  std::string out = AsciiLower(text);
  if (IsAscii(text)) return out;
  // Fold in place while no character grows past its own source bytes.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  size_t read = 0;
  size_t write = 0;
  char buffer[4];
  while (read < out.size()) {
    size_t written = 0;
    const size_t taken = FoldOne(p + read, out.size() - read, buffer, written);
    // The write end may not pass the read end, or unread source bytes would be overwritten. In C5
    // BF C8 BA the first character shrinks to one byte, so the three bytes of the second still fit
    // (1 + 3 = 2 + 2). For C8 BA alone 3 > 2, and the rest is folded into a new string.
    if (write + written > read + taken) {
      std::string grown(out.data(), write);
      grown.append(buffer, written);
      FoldCaseAppend(std::string_view(out).substr(read + taken), grown);
      return grown;
    }
    std::memcpy(p + write, buffer, written);
    write += written;
    read += taken;
  }
  out.resize(write);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

size_t FindFolded(std::string_view text, std::string_view needle, size_t start) {
  if (start > text.size()) return std::string::npos;
  const std::string_view part = text.substr(start);
  if (needle.empty()) return start;
  if (IsAscii(part)) {
    const size_t hit = AsciiLower(part).find(needle);
    return hit == std::string::npos ? hit : start + hit;
  }
  std::string folded;
  std::vector<size_t> origin;
  folded.reserve(part.size());
  origin.reserve(part.size() + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(part.data());
  size_t i = 0;
  char buffer[4];
  while (i < part.size()) {
    size_t written = 0;
    const size_t taken = FoldOne(p + i, part.size() - i, buffer, written);
    // Same-length foldings map byte by byte, the others to the first source byte. For 78 C8 BA 79
    // the folded text has 5 bytes with origins 0, 1, 1, 1, 3, so a hit on the last byte at 4
    // reports 3.
    for (size_t k = 0; k < written; ++k) origin.push_back(written == taken ? i + k : i);
    folded.append(buffer, written);
    i += taken;
  }
  origin.push_back(part.size());
  if (needle.size() > folded.size()) return std::string::npos;
  const size_t hit = folded.find(needle);
  return hit == std::string::npos ? hit : start + origin[hit];
}

std::string WildcardToRegex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  for (char c : pattern) {
    if (c == '*') {
      out += ".*?";
    } else if (c == '?') {
      out += ".";
    } else {
      out += EscapeRegexChar(c);
    }
  }
  // The start needs no mark of its own, because CompileRegex sets PCRE2_ANCHORED.
  out += "$";
  out.shrink_to_fit();
  return out;
}

NimboStatus CompileRegex(const std::string& pattern, bool case_sensitive, pcre2_real_code_8*& out) {
  // Dot-all lets "." take a newline as well; multi-line lets "$" hold before a newline and not
  // just at the end of the subject.
  uint32_t options = PCRE2_ANCHORED | PCRE2_UTF | PCRE2_MULTILINE | PCRE2_DOTALL;
  if (!case_sensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The whole text, with its length: a zero byte is a character of the
  // pattern and must not cut it short (and drop its end anchor).
  out = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern.data()), pattern.size(), options,
                        &error, &offset, nullptr);
  if (out == nullptr) return TK_UNIT_FAIL(kUnit, kStatusErrorWithTYQRegex);
  // Without a JIT the interpreter runs the pattern; the outcome is not needed.
  (void)pcre2_jit_compile_8(out, PCRE2_JIT_COMPLETE);
  return kStatusSuccess;
}

NimboStatus RegexMatch(pcre2_real_code_8* pattern, std::string_view subject, bool& matched) {
  matched = false;
  if (pattern == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  pcre2_match_data_8* data = pcre2_match_data_create_from_pattern_8(pattern, nullptr);
  if (data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  // One context per thread carries the limit; its lifetime is the thread's.
  thread_local struct LimitContext {
    pcre2_match_context_8* context = nullptr;
    LimitContext() {
      context = pcre2_match_context_create_8(nullptr);
      if (context != nullptr) {
        pcre2_set_match_limit_8(context, kRegexMatchLimit);
        pcre2_set_depth_limit_8(context, kRegexMatchLimit);
      }
    }
    ~LimitContext() { pcre2_match_context_free_8(context); }
  } limits;
  // The match data already exists here and has to be freed before leaving.
  if (limits.context == nullptr) {
    pcre2_match_data_free_8(data);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  const int rc = pcre2_match_8(pattern, reinterpret_cast<PCRE2_SPTR8>(subject.data()),
                               subject.size(), 0, 0, data, limits.context);
  // PCRE2 reports no match, a reached limit and a subject that is not valid UTF-8 as negative
  // codes, so none of them sets `matched`.
  matched = rc > 0;
  pcre2_match_data_free_8(data);
  return kStatusSuccess;
}

NimboStatus EncodeUtf8(uint32_t code_point, char (&out)[5]) {
  // Cleared before the check, so a refused code point leaves an empty string and a 4-byte form
  // keeps its terminator.
  std::memset(out, 0, sizeof(out));
  if (code_point == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    return TK_UNIT_FAIL(kUnit, kStatusUnicodeConversionFailed);
  }
  Encode(code_point, out);
  return kStatusSuccess;
}

}  // namespace StringUtils
