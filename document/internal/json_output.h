// The JSON writers' output channel and text pieces: JsonOutput writes
// through a raw cursor (one room check per piece, no per-character calls)
// into chunks of its own and appends them to a caller's std::string when it
// is done, growing the string once; when asked, it wipes every block it
// gives up so that secret documents do not linger in freed memory. The helpers write the pieces
// every JSON writer shares: the quoted, escaped string (escaping decided by JsonEscapeWeight, eight
// bytes at a time), integers and the document form of doubles. Used by the document writers
// (quorvel_json_writer.cc) and the StringLib JSON appenders. A JsonOutput belongs to one call on
// one thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "document/text/text_conversion.h"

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
  // Appends after out's current contents. wipe: every block the output
  // gives up is zeroed first (out's final block is the caller's).
  JsonOutput(std::string& out, bool wipe) : out_(out), wipe_(wipe) {}
  // Moves what was written into out (one growth of out, to the exact size).
  ~JsonOutput() { Flush(); }
  JsonOutput(const JsonOutput&) = delete;
  JsonOutput& operator=(const JsonOutput&) = delete;

  // Room for count more bytes at the returned cursor; Commit tells how many
  // were written.
  char* Room(size_t count) {
    if (static_cast<size_t>(limit_ - cursor_) < count) NewChunk(count);
    return cursor_;
  }
  void Commit(size_t count) { cursor_ += count; }
  void Put(char c) {
    if (cursor_ == limit_) NewChunk(1);
    *cursor_++ = c;
  }
  void Append(const char* bytes, size_t count) {
    std::memcpy(Room(count), bytes, count);
    cursor_ += count;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }

 private:
  // The text is written in one pass into chunks: the first inside this
  // object (on the writer's stack), the next ones from the heap, each
  // twice the last up to kLargestChunk. Nothing written is copied while
  // the text grows, no byte is zero-filled ahead of being written, and no
  // walk sizes the tree first; out grows once, when the text is complete.
  static constexpr size_t kFirstChunk = 2048;
  static constexpr size_t kLargestChunk = size_t{1} << 20;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
    size_t used;
  };

  // Closes the chunk being written and opens one with room for count.
  void NewChunk(size_t count) {
    const size_t previous = chunks_.empty() ? kFirstChunk : chunks_.back().size;
    if (chunks_.empty()) {
      first_used_ = static_cast<size_t>(cursor_ - first_);
    } else {
      chunks_.back().used = static_cast<size_t>(cursor_ - chunks_.back().bytes.get());
    }
    const size_t size = std::max(count, std::min(2 * previous, kLargestChunk));
    chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[size]), size, 0});
    cursor_ = chunks_.back().bytes.get();
    limit_ = cursor_ + size;
  }

  void Flush() {
    if (chunks_.empty()) {
      first_used_ = static_cast<size_t>(cursor_ - first_);
    } else {
      chunks_.back().used = static_cast<size_t>(cursor_ - chunks_.back().bytes.get());
    }
    size_t total = first_used_;
    for (const Chunk& chunk : chunks_) total += chunk.used;
    const size_t need = out_.size() + total;
    if (out_.capacity() < need) {
      if (!wipe_) {
        out_.reserve(need);
      } else {
        std::string bigger;
        bigger.reserve(need);
        bigger.assign(out_.data(), out_.size());
        WipeString(out_);
        out_.swap(bigger);
      }
    }
    out_.append(first_, first_used_);
    for (const Chunk& chunk : chunks_) out_.append(chunk.bytes.get(), chunk.used);
    if (wipe_) {
      WipeBytes(first_, first_used_);
      for (const Chunk& chunk : chunks_) WipeBytes(chunk.bytes.get(), chunk.used);
    }
  }

  std::string& out_;
  const bool wipe_;
  char* cursor_ = first_;
  char* limit_ = first_ + kFirstChunk;
  size_t first_used_ = 0;
  std::vector<Chunk> chunks_;
  char first_[kFirstChunk];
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
