/*
 * Reads the .NET metadata headers from a PE file buffer and hashes single metadata streams. Parse
 * goes from the CLR header to the metadata root and on to the stream list, turning each RVA into a
 * file offset through the section table and testing ranges before it reads. HashStream relies on
 * the Streams that Parse filled, so Parse comes first and both need the same buffer.
 */
#include "fileinfo/pe/dotnet_info.h"

#include <algorithm>
#include <cstring>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "platform/hashing/hash.h"

namespace {

// The first section that covers the address wins. With VirtualAddress 0x2000 and PointerToRawData
// 0x400, RVA 0x2008 maps to 0x408. The offset is not checked against the file, so callers must
// test it with Fits.
bool MapRva(const std::vector<PeSection>& sections, uint64_t rva, uint64_t* offset) {
  for (const PeSection& s : sections) {
    const uint64_t extent = std::max(s.SizeOfRawData, s.VirtualSize);
    if (s.VirtualAddress <= rva && rva < s.VirtualAddress + extent) {
      *offset = s.PointerToRawData + (rva - s.VirtualAddress);
      return true;
    }
  }
  return false;
}

}  // namespace

NimboStatus DotNetInfo::Parse(const uint8_t* buffer, uint64_t size, uint32_t clrRva,
                              const std::vector<PeSection>& sections) {
  if (buffer == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const PeImage::View view{buffer, size};
  // Reset first, so that a failed parse leaves Parsed false; Streams may then still hold the
  // entries read before the failure.
  Parsed = false;
  Streams.clear();
  uint64_t header = 0;
  if (!MapRva(sections, clrRva, &header) || !view.Fits(header, 72)) {
    return TK_FAIL(kStatusInvalidValue);
  }
  MajorRuntimeVersion = view.U16(header + 4);
  MinorRuntimeVersion = view.U16(header + 6);
  RuntimeFlags = view.U32(header + 16);
  uint64_t root = 0;
  if (!MapRva(sections, view.U32(header + 8), &root) || !view.Fits(root, 16)) {
    return TK_FAIL(kStatusInvalidValue);
  }
  if (view.U32(root) != 0x424A5342) return TK_FAIL(kStatusInvalidFile);  // "BSJB"
  const uint32_t version_length = view.U32(root + 12);
  if (!view.Fits(root + 16, version_length) || !view.Fits(root + 16 + version_length, 4)) {
    return TK_FAIL(kStatusInvalidValue);
  }
  // The stored length includes padding, so the text ends at its first zero byte, or takes the full
  // length if there is none.
  const int64_t text = view.TerminatedLength(root + 16, version_length);
  MetadataVersion.assign(reinterpret_cast<const char*>(buffer + root + 16),
                         text < 0 ? version_length : static_cast<size_t>(text));
  const uint64_t flags_at = root + 16 + version_length;
  const uint16_t count = view.U16(flags_at + 2);
  uint64_t at = flags_at + 4;
  for (uint16_t i = 0; i < count; ++i) {
    if (!view.Fits(at, 8)) return TK_FAIL(kStatusInvalidValue);
    DotNetStream stream;
    // Stream offsets count from the metadata root, not from the start of the file.
    stream.fileOffset = root + view.U32(at);
    stream.size = view.U32(at + 4);
    const int64_t name = view.TerminatedLength(at + 8, 32);
    if (name < 0) return TK_FAIL(kStatusInvalidValue);
    stream.name.assign(reinterpret_cast<const char*>(buffer + at + 8), static_cast<size_t>(name));
    // The name and its zero byte are padded to a multiple of four: "#~" takes 4 bytes, so the next
    // header is 12 bytes on, and "#Blob" takes 8.
    at += 8 + ((static_cast<uint64_t>(name) + 4) & ~3ull);
    Streams.push_back(std::move(stream));
  }
  Parsed = true;
  return kStatusSuccess;
}

NimboStatus DotNetInfo::HashStream(const std::string& name, const uint8_t* buffer, uint64_t size,
                                   FileHashes& hashes) const {
  for (const DotNetStream& stream : Streams) {
    if (stream.name != name) continue;
    // The upper limit keeps the cast to int32_t below from changing the size.
    if (!PeImage::View{buffer, size}.Fits(stream.fileOffset, stream.size) || stream.size == 0 ||
        stream.size > INT32_MAX) {
      return TK_FAIL(kStatusInvalidValue);
    }
    return Hash::HashBuffer(buffer + stream.fileOffset, static_cast<int32_t>(stream.size), &hashes,
                            true, false, true);
  }
  return kStatusNotFound;
}
