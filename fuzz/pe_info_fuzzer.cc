// Fuzz target of the PE analysis and the export symbolicator: the input is
// a file's bytes. The full analysis (flags 15) runs over it as file layout
// and as a mapped image, a copy of the result is taken, and a symbolicator
// loaded from it is asked about addresses. Neither may read outside the
// input, and what they report must hold up: names of at most 64
// characters, lookups that return an export at or below the address.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileinfo/pe/pe_info.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the end is a read past the block.
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* input = bytes.empty() ? nullptr : bytes.data();
  for (const bool mapped : {false, true}) {
    PeInfoWin32 info;
    info.Flags = kPeParseAllFlags;
    (void)info.Analyze(input, size, mapped);
    for (const PeExport& e : info.Exports) tkfuzz::Check(!e.Name.empty() && e.Name.size() <= 64);
    for (const auto& [library, functions] : info.Imports) {
      for (const std::string& f : functions) tkfuzz::Check(f.size() <= 64);
    }
    tkfuzz::Check(info.RichEntryCount <= 32 && info.RichEntryCount % 2 == 0);
    const PeInfoWin32 copy(info);
    tkfuzz::Check(copy.Resources.size() == info.Resources.size());
    std::string hash;
    tkfuzz::Check(PeInfoWin32::ComputeImportHash(info.ImportHashEntries, hash) == kStatusSuccess);
  }
  PeSymbolicator symbolicator;
  if (symbolicator.Load(input, size) != kStatusSuccess) return 0;
  for (const auto& s : symbolicator.Symbols) {
    tkfuzz::Check(!s.name.empty() && s.name.size() <= 64);
  }
  for (uint32_t rva : {0u, 0x1000u, 0x1234u, symbolicator.ImageSize / 2, symbolicator.ImageSize - 1,
                       symbolicator.ImageSize}) {
    PeSymbolicator::ExportSymbol out;
    if (symbolicator.Lookup(rva, out) == kStatusSuccess) tkfuzz::Check(out.rva <= rva);
  }
  return 0;
}
