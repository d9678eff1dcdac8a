// A reader of DER items (tag, length, value) over a byte range, for the
// few Authenticode structures the trust provider decodes by hand
// (SpcIndirectDataContent, SpcSpOpusInfo). Only single-byte tags and
// definite lengths of up to four bytes are taken; anything else ends the
// reading. Used by winemu/trust/. Thread-safety: a reader belongs to one
// thread; it never writes the bytes it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winemu {

struct DerItem {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;  // the tag byte
  size_t total = 0;                // tag, length and value
  const uint8_t* value = nullptr;
  size_t length = 0;
};

class DerReader {
 public:
  DerReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

  // The next item; false at the end or for bytes that are not a DER item
  // within the range.
  bool Next(DerItem& item) {
    if (at_ == end_) return false;
    const uint8_t* p = at_;
    const size_t left = static_cast<size_t>(end_ - p);
    if (left < 2 || (p[0] & 0x1F) == 0x1F) return false;
    size_t length = p[1];
    size_t header = 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 4 || left < 2 + bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | p[2 + i];
      header += bytes;
    }
    if (length > left - header) return false;
    item.tag = p[0];
    item.start = p;
    item.total = header + length;
    item.value = p + header;
    item.length = length;
    at_ = p + item.total;
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace winemu
