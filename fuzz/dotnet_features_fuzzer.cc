// Fuzz target of the .NET metadata reader and the model feature vector: the
// input is a file's bytes. The metadata reader runs over it on its own
// (names, features and stream hashes), then the whole feature vector is
// computed with a fixed pattern set. Neither may read outside the input;
// a vector is complete (3433 finite floats) or not handed out at all.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "fileinfo/dotnet/dotnet_info.h"
#include "fileinfo/pe/pe_info.h"
#include "fuzz_support.h"

namespace {

// 256 pattern lines, some of which occur in the seed files.
bool ConfigureOnce() {
  (void)tkfuzz::ScratchSandbox();  // the C: drive of the input's path
  std::string text;
  for (int i = 0; i < 256; ++i) {
    const std::string pattern = i == 0   ? "This program"
                                : i == 1 ? "mscorlib"
                                         : "fz" + std::to_string(1000 + i);
    std::string line;
    tkfuzz::Check(StringLib::Base64Encode(pattern.data(), pattern.size(), line) == kStatusSuccess);
    text += line + "\n";
  }
  return PeInfoWin32::ConfigureStringHunter(text) == kStatusSuccess;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = ConfigureOnce();
  tkfuzz::Check(configured);
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* input = bytes.empty() ? nullptr : bytes.data();

  DotNetInfo info;
  const NimboStatus parsed = info.Parse(input, size);
  tkfuzz::Check(parsed != kStatusSuccess || !info.Streams.empty());
  for (const DotNetTable& t : info.Tables) tkfuzz::Check(!t.Name.empty());
  tkfuzz::Check(info.StrongNameSignatureBytes.Size() <= 4096);
  DotNetFeatures features;
  if (info.GetFeatures(&features) == kStatusSuccess) {
    for (float f : features) tkfuzz::Check(std::isfinite(f) && f >= 0);
  }
  for (const char* stream : {"#~", "#Strings", "#Blob", "#US"}) {
    FileHashes hashes;
    if (info.HashStream(input, size, stream, hashes) == kStatusSuccess) {
      tkfuzz::Check(hashes.md5.size() == 32 && hashes.sha256.size() == 64);
    }
  }

  PeInfoWin32 pe;
  pe.SetPath(u"C:\\fuzz\\input.exe");
  float* vector = nullptr;
  size_t count = 0;
  if (pe.ComputeFeatures(input, size, &vector, &count) == kStatusSuccess) {
    tkfuzz::Check(vector != nullptr && count == 3433);
    double total = 0;
    for (size_t i = 0; i < count; ++i) tkfuzz::Check(std::isfinite(vector[i]));
    for (size_t i = 0; i < 256; ++i) total += vector[i];
    tkfuzz::Check(total == static_cast<double>(size));
    Memory::Free(vector);
  } else {
    tkfuzz::Check(vector == nullptr);
  }
  return 0;
}
