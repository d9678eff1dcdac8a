// PeSymbolicator: names the nearest exported function at or below an
// address of a module, from nothing but the module file's export tables
// (for an ARM64X image both the native table and the x64 one that the
// image's dynamic relocations point at). The process-memory map loads one
// per module from a read-only view of the file, keeps it, and looks up
// each code address (address minus module base) of a call stack.
// Thread-safety: the owner loads it before sharing it; lookups only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileinfo/pe/pe_info.h"

class PeSymbolicator : public PeInfoWin32 {
 public:
  struct ExportSymbol {
    std::string name;  // 1 to 64 printable ASCII characters
    uint32_t rva = 0;
  };

  ~PeSymbolicator() override = default;

  // Reads the named exports of the file-layout PE image view[0, size).
  // Nothing refers to the view afterwards. kStatusInvalidParameter (null
  // view), kStatusInvalidState (no NT headers), kStatusInvalidValue
  // (headers or tables outside the view), kStatusInvalidFile (bad
  // signature). A machine other than x86, x64 and Arm64 loads nothing.
  NimboStatus Load(const uint8_t* view, uint64_t size);
  // The export with the greatest rva not above `rva`; kStatusNotFound at or
  // beyond the image size, below the first export, or without exports.
  NimboStatus Lookup(uint32_t rva, ExportSymbol& out) const;

  NimboStatus LoadExports32(const uint8_t* header, const uint8_t* view, uint64_t size);
  NimboStatus LoadExports64(const uint8_t* header, const uint8_t* view, uint64_t size,
                            uint32_t export_directory_rva);
  // The x64 export directory's RVA of an ARM64X image, from the ARM64X
  // fixup of its dynamic value relocation table.
  static NimboStatus FindArm64xAmd64ExportRva(const uint8_t* header, const uint8_t* view,
                                              uint64_t size, uint32_t& rva);

  std::vector<ExportSymbol> Symbols;
  uint32_t ImageSize = 0;
};
