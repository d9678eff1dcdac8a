// DotNetInfo: the .NET metadata of a PE image as far as the stream hashes
// need it: the CLR runtime header, the metadata root and its stream
// headers (name, offset, size). The PE analysis reads it for an image with
// a CLR directory and hashes the "#~", "#Blob" and "#US" streams.
// Thread-safety: a plain value owned by its PeInfoWin32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "fileinfo/pe/pe_records.h"
#include "platform/hashing/file_hashes.h"

struct DotNetStream {
  std::string name;
  uint64_t fileOffset = 0;  // of the stream's bytes in the analysed buffer
  uint32_t size = 0;
};

class DotNetInfo {
 public:
  // Reads the CLR header at `clrRva` (mapped through `sections`), the
  // metadata root and its stream headers from the file-layout buffer.
  // kStatusInvalidParameter for a null buffer, kStatusInvalidValue for a
  // structure outside the buffer, kStatusInvalidFile for a metadata root
  // without its signature.
  NimboStatus Parse(const uint8_t* buffer, uint64_t size, uint32_t clrRva,
                    const std::vector<PeSection>& sections);
  // MD5 and SHA-256 of the named stream's bytes; kStatusNotFound for a
  // stream the metadata does not list, kStatusInvalidValue for one that
  // runs past the buffer.
  NimboStatus HashStream(const std::string& name, const uint8_t* buffer, uint64_t size,
                         FileHashes& hashes) const;

  bool Parsed = false;
  uint16_t MajorRuntimeVersion = 0;
  uint16_t MinorRuntimeVersion = 0;
  uint32_t RuntimeFlags = 0;
  std::string MetadataVersion;
  std::vector<DotNetStream> Streams;
};
