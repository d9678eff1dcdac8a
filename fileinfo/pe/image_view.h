// Bounded little-endian reads from an image buffer: every reader of the PE
// analysis tests a range with Fits before it reads, with comparisons that
// cannot overflow, and reads unaligned values by copy.
// Thread-safety: a view over caller-owned bytes; reads only.
#pragma once

#include <cstdint>
#include <cstring>

namespace PeImage {

struct View {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  // [offset, offset + length) lies inside the buffer.
  bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }
  uint8_t U8(uint64_t offset) const { return data[offset]; }
  uint16_t U16(uint64_t offset) const {
    uint16_t v;
    std::memcpy(&v, data + offset, 2);
    return v;
  }
  uint32_t U32(uint64_t offset) const {
    uint32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
  }
  uint64_t U64(uint64_t offset) const {
    uint64_t v;
    std::memcpy(&v, data + offset, 8);
    return v;
  }
  // The length of the zero-terminated string at `offset` when its zero
  // byte lies inside the buffer (scanning at most `limit` bytes), else -1.
  int64_t TerminatedLength(uint64_t offset, uint64_t limit = UINT64_MAX) const {
    if (offset >= size) return -1;
    const uint64_t room = size - offset < limit ? size - offset : limit;
    const void* zero = std::memchr(data + offset, 0, room);
    if (zero == nullptr) return -1;
    return static_cast<const uint8_t*>(zero) - (data + offset);
  }
};

// Offsets inside the NT headers (from the "PE" signature).
inline constexpr uint64_t kFileHeaderMachine = 4;
inline constexpr uint64_t kFileHeaderSections = 6;
inline constexpr uint64_t kFileHeaderTimeDateStamp = 8;
inline constexpr uint64_t kFileHeaderOptionalSize = 20;
inline constexpr uint64_t kFileHeaderCharacteristics = 22;
inline constexpr uint64_t kOptionalHeader = 24;
// The directory array: 120 (PE32) or 136 (PE32+) bytes from the NT headers.
inline constexpr uint64_t kDirectories32 = 120;
inline constexpr uint64_t kDirectories64 = 136;
// The NT headers as far as the end of the optional header.
inline constexpr uint64_t kNtHeaders32 = 248;
inline constexpr uint64_t kNtHeaders64 = 264;

inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMachineIa64 = 0x200;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

}  // namespace PeImage
