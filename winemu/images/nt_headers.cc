#include "winemu/images/nt_headers.h"

#include <cstring>

namespace winemu {
namespace {

bool Fits(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The file offset of an RVA through the section table, or false.
bool RvaToOffset(const uint8_t* data, uint64_t size, uint64_t nt, uint32_t rva, uint64_t* out) {
  const uint16_t count = U16(data + nt + 6);
  const uint64_t table = nt + 24 + U16(data + nt + 20);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t header = table + 40ull * i;
    if (!Fits(size, header, 40)) return false;
    const uint32_t va = U32(data + header + 12);
    const uint32_t raw_size = U32(data + header + 16);
    const uint32_t raw = U32(data + header + 20);
    const uint32_t extent = raw_size != 0 ? raw_size : U32(data + header + 8);
    if (rva >= va && static_cast<uint64_t>(rva) < static_cast<uint64_t>(va) + extent) {
      *out = static_cast<uint64_t>(raw) + (rva - va);
      return true;
    }
  }
  return false;
}

// The first entry of the directory at `dir` (an offset into the buffer)
// whose ID is `id`, or simply the first entry when `any` is set: its
// OffsetToData field.
bool DirectoryEntry(const uint8_t* data, uint64_t size, uint64_t dir, bool any, uint16_t id,
                    uint32_t* offset_to_data) {
  if (!Fits(size, dir, 16)) return false;
  const uint32_t count = static_cast<uint32_t>(U16(data + dir + 12)) + U16(data + dir + 14);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = dir + 16 + 8ull * i;
    if (!Fits(size, entry, 8)) return false;
    const uint32_t name = U32(data + entry);
    if (any || ((name & 0x80000000u) == 0 && (name & 0xFFFF) == id)) {
      *offset_to_data = U32(data + entry + 4);
      return true;
    }
  }
  return false;
}

}  // namespace

const uint8_t* RtlImageNtHeader(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size < 64 || data[0] != 'M' || data[1] != 'Z') return nullptr;
  const int32_t lfanew = static_cast<int32_t>(U32(data + 60));
  if (lfanew < 0 || !Fits(size, static_cast<uint64_t>(lfanew), 4)) return nullptr;
  return data + lfanew;
}

bool FindFirstResource(const uint8_t* data, uint64_t size, uint16_t type, uint64_t* offset,
                       uint32_t* length) {
  const uint8_t* headers = RtlImageNtHeader(data, size);
  if (headers == nullptr) return false;
  const uint64_t nt = static_cast<uint64_t>(headers - data);
  if (!Fits(size, nt, 24) || std::memcmp(data + nt, "PE\0\0", 4) != 0) return false;
  const uint16_t magic = Fits(size, nt + 24, 2) ? U16(data + nt + 24) : 0;
  uint64_t directory_entry = 0;
  if (magic == 0x10B) {
    directory_entry = nt + 24 + 96 + 2 * 8;
  } else if (magic == 0x20B) {
    directory_entry = nt + 24 + 112 + 2 * 8;
  } else {
    return false;
  }
  if (!Fits(size, directory_entry, 8)) return false;
  const uint32_t rva = U32(data + directory_entry);
  if (rva == 0 || U32(data + directory_entry + 4) == 0) return false;
  uint64_t base = 0;
  if (!RvaToOffset(data, size, nt, rva, &base)) return false;
  // Type, then name, then language: each level must lead to a directory,
  // and the language level to a data entry.
  uint64_t dir = base;
  for (int level = 0; level < 3; ++level) {
    uint32_t to_data = 0;
    if (!DirectoryEntry(data, size, dir, level != 0, type, &to_data)) return false;
    const bool is_directory = (to_data & 0x80000000u) != 0;
    if (is_directory != (level < 2)) return false;
    dir = base + (to_data & 0x7FFFFFFFu);
  }
  if (!Fits(size, dir, 16)) return false;
  uint64_t at = 0;
  if (!RvaToOffset(data, size, nt, U32(data + dir), &at)) return false;
  const uint32_t bytes = U32(data + dir + 4);
  if (!Fits(size, at, bytes)) return false;
  *offset = at;
  *length = bytes;
  return true;
}

}  // namespace winemu
