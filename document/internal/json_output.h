// The JSON writers' output channel and text pieces: JsonOutput appends to a
// caller's std::string through a raw cursor (one capacity check per piece,
// no per-character calls), grows the string geometrically and, when asked,
// wipes every block it gives up so that secret documents do not linger in
// freed memory. The helpers write the pieces every JSON writer shares: the
// quoted, escaped string (escaping decided by JsonEscapeWeight, eight bytes
// at a time), integers and the document form of doubles.
// Used by the document writers (quorvel_json_writer.cc) and the StringLib
// JSON appenders. A JsonOutput belongs to one call on one thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "document/text_conversion.h"

namespace Quorvel::internal {

// Overwrites count bytes with zeros in a way the compiler keeps.
inline void WipeBytes(void* bytes, size_t count) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) p[i] = 0;
}

// Zeroes the whole block of a string (its capacity), for secret text.
inline void WipeString(std::string& text) {
  if (text.capacity() != 0) WipeBytes(text.data(), text.capacity());
  text.clear();
}

// True when one of the eight bytes of word is a control byte, a double quote
// or a backslash (the bytes of non-zero JsonEscapeWeight). As a boolean it
// is exact; which byte triggered it is found byte by byte.
inline bool WordHasJsonSpecial(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t quotes = word ^ (kOnes * 0x22);
  const uint64_t slashes = word ^ (kOnes * 0x5C);
  const uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quotes - kOnes) & ~quotes) |
                           ((slashes - kOnes) & ~slashes);
  return (special & kHighs) != 0;
}

// The index of the first byte of non-zero JsonEscapeWeight, or length.
inline size_t FindJsonSpecial(const char* text, size_t length) {
  size_t i = 0;
  while (i + 8 <= length) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    if (WordHasJsonSpecial(word)) break;
    i += 8;
  }
  for (; i < length; ++i) {
    if (JsonEscapeWeight[static_cast<unsigned char>(text[i])] != 0) return i;
  }
  return length;
}

class JsonOutput {
 public:
  // Appends after out's current contents. wipe: every block given up while
  // growing is zeroed first (the final block is the caller's).
  JsonOutput(std::string& out, bool wipe) : out_(out), wipe_(wipe), length_(out.size()) {
    Grow(kFirstRoom);
  }
  // Trims out to the bytes written.
  ~JsonOutput() { out_.resize(length_); }
  JsonOutput(const JsonOutput&) = delete;
  JsonOutput& operator=(const JsonOutput&) = delete;

  // An estimator of the length of the whole text (an upper bound), asked
  // once when the output first outgrows kSizingThreshold: a large document
  // then gets one block of the right size instead of a chain of doubling
  // copies, each of which takes fresh pages from the system (on a large
  // heap the freed blocks are trimmed away between documents).
  using Estimator = size_t (*)(const void* context);
  void SetEstimator(Estimator estimator, const void* context) {
    estimator_ = estimator;
    estimator_context_ = context;
    start_ = length_;
  }

  // Room for count more bytes at the returned cursor; Commit tells how many
  // were written.
  char* Room(size_t count) {
    if (capacity_ - length_ < count) Grow(count);
    return data_ + length_;
  }
  void Commit(size_t count) { length_ += count; }
  void Put(char c) {
    if (length_ == capacity_) Grow(1);
    data_[length_++] = c;
  }
  void Append(const char* bytes, size_t count) {
    std::memcpy(Room(count), bytes, count);
    length_ += count;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }

 private:
  static constexpr size_t kFirstRoom = 256;
  static constexpr size_t kSizingThreshold = 256 * 1024;

  void Grow(size_t count) {
    const size_t need = length_ + count;
    if (out_.capacity() < need) {
      size_t target = std::max(need, 2 * out_.capacity());
      if (estimator_ != nullptr && target > kSizingThreshold) {
        const size_t estimate = start_ + estimator_(estimator_context_);
        estimator_ = nullptr;
        target = std::max(need, estimate);
      }
      if (!wipe_) {
        out_.resize(length_);  // only the written bytes are moved
        out_.reserve(target);
      } else {
        std::string bigger;
        bigger.reserve(target);
        bigger.assign(out_.data(), length_);
        WipeString(out_);
        out_.swap(bigger);
      }
    }
    // The whole block is room: the string's size covers its capacity while
    // the writer runs (the destructor trims it to what was written).
    out_.resize(out_.capacity());
    data_ = out_.data();
    capacity_ = out_.size();
  }

  std::string& out_;
  const bool wipe_;
  size_t length_;
  char* data_ = nullptr;
  size_t capacity_ = 0;
  Estimator estimator_ = nullptr;
  const void* estimator_context_ = nullptr;
  size_t start_ = 0;
};

// The escaped body of text (no quotes): \b \t \n \f \r \" \\ and \u00xx
// (lower-case hex) for the other bytes below 0x20; every other byte copied.
// first is the index of the first byte that needs escaping.
inline void AppendEscapedBody(JsonOutput& out, const char* text, size_t length, size_t first) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.Append(text, first);
  size_t extra = 0;
  for (size_t i = first; i < length; ++i) {
    extra += JsonEscapeWeight[static_cast<unsigned char>(text[i])];
  }
  char* cursor = out.Room(length - first + extra);
  char* const start = cursor;
  for (size_t i = first; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (JsonEscapeWeight[c] == 0) {
      *cursor++ = static_cast<char>(c);
      continue;
    }
    *cursor++ = '\\';
    switch (c) {
      case 0x08:
        *cursor++ = 'b';
        break;
      case 0x09:
        *cursor++ = 't';
        break;
      case 0x0A:
        *cursor++ = 'n';
        break;
      case 0x0C:
        *cursor++ = 'f';
        break;
      case 0x0D:
        *cursor++ = 'r';
        break;
      case '"':
        *cursor++ = '"';
        break;
      case '\\':
        *cursor++ = '\\';
        break;
      default:
        *cursor++ = 'u';
        *cursor++ = '0';
        *cursor++ = '0';
        *cursor++ = kHex[c >> 4];
        *cursor++ = kHex[c & 0x0F];
        break;
    }
  }
  out.Commit(static_cast<size_t>(cursor - start));
}

// '"', the text (escaped where a byte needs it when escape is set, else
// copied unexamined), '"'.
inline void AppendQuoted(JsonOutput& out, std::string_view text, bool escape) {
  const size_t length = text.size();
  const size_t first = escape ? FindJsonSpecial(text.data(), length) : length;
  if (first == length) {
    char* cursor = out.Room(length + 2);
    cursor[0] = '"';
    std::memcpy(cursor + 1, text.data(), length);
    cursor[length + 1] = '"';
    out.Commit(length + 2);
    return;
  }
  out.Put('"');
  AppendEscapedBody(out, text.data(), length, first);
  out.Put('"');
}

template <typename Integer>
inline void AppendInteger(JsonOutput& out, Integer value) {
  char* cursor = out.Room(24);
  const auto result = std::to_chars(cursor, cursor + 24, value);
  out.Commit(static_cast<size_t>(result.ptr - cursor));
}

// The document text of a double into at least 32 bytes at cursor; returns
// the length. Whole values strictly between -1e15 and 1e15 in fixed notation
// with one decimal (2.0, -0.0); other finite values as printf "%.16g" does
// (1e+16, 0.3333333333333333), or "%.17g" when sixteen digits would not read
// back as the same double; NaN and the infinities, which JSON cannot
// express, as null.
inline size_t FormatJsonDouble(char* cursor, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(cursor, "null", 4);
    return 4;
  }
  if (value > -1e15 && value < 1e15 && std::trunc(value) == value) {
    char* p = cursor;
    const int64_t whole = static_cast<int64_t>(value);
    if (whole == 0 && std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, cursor + 32, whole).ptr;
    *p++ = '.';
    *p++ = '0';
    return static_cast<size_t>(p - cursor);
  }
  // Sixteen significant digits, as printf "%.16g" writes them; the few
  // doubles that need a seventeenth to read back as themselves (among them
  // the largest and the smallest normal ones, whose sixteen-digit forms lie
  // outside the double range) get seventeen.
  auto result = std::to_chars(cursor, cursor + 32, value, std::chars_format::general, 16);
  double back = 0;
  const auto read = std::from_chars(cursor, result.ptr, back);
  if (read.ec != std::errc() || back != value) {
    result = std::to_chars(cursor, cursor + 32, value, std::chars_format::general, 17);
  }
  // A whole value of 16 or 17 digits in fixed notation would read back as an
  // integer: it keeps a decimal.
  if (std::memchr(cursor, '.', static_cast<size_t>(result.ptr - cursor)) == nullptr &&
      std::memchr(cursor, 'e', static_cast<size_t>(result.ptr - cursor)) == nullptr) {
    *result.ptr++ = '.';
    *result.ptr++ = '0';
  }
  return static_cast<size_t>(result.ptr - cursor);
}

inline void AppendDouble(JsonOutput& out, double value) {
  char* cursor = out.Room(32);
  out.Commit(FormatJsonDouble(cursor, value));
}

}  // namespace Quorvel::internal
