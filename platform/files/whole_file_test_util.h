// For tests from the platform up: the bytes of a file named by its Linux
// path, read through the one whole-file reader (Vantrell::File::ReadWholeFile)
// as the code under test reads files. A file that cannot be read gives an
// empty text. Header-only; for the test programs.
#pragma once

#include <cstdint>
#include <string>

#include "document/buffer.h"
#include "platform/files/file.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {

inline std::string ReadWholeLinuxFile(const std::string& linux_path) {
  WString dos_path;
  Buffer bytes;
  if (!winemu::LinuxPathToDos(linux_path, &dos_path) ||
      Vantrell::File::ReadWholeFile(dos_path, bytes, false, UINT32_MAX) != kStatusSuccess) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

}  // namespace tktest
