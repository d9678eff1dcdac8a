// Fuzz target of the zip reader: the input is an archive. It is read by
// entry name from memory (the name "a.txt", and every name matched case
// blind) and extracted whole below a directory of the emulated C: drive.
// Every entry read into memory has a size the reader accepts, and the
// extraction writes nothing outside its destination, whatever the entry
// names say ("..", drive letters, separators of either kind).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "foundation/compression/compress_lib.h"
#include "fuzz/fuzz_support.h"

namespace {

using tkfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = tkfuzz::ScratchSandbox();
  if (size == 0) return 0;

  std::vector<std::shared_ptr<Buffer>> entries;
  const NimboStatus read = CompressLib::ExtractEntriesFromBuffer(data, size, u"a.txt", entries);
  if (read == kStatusSuccess) {
    Check(!entries.empty());
    for (const auto& entry : entries) {
      Check(entry != nullptr && entry->Size() <= CompressLib::kMaxEntryReadSize);
    }
  }

  // The archive and the destination inside a folder of their own, so that
  // anything written beside them shows (the last input removed its own).
  const std::filesystem::path box = std::filesystem::path(root) / "box";
  std::error_code ignored;
  std::filesystem::create_directories(box / "out");
  {
    std::ofstream archive(box / "in.zip", std::ios::binary);
    archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)CompressLib::ExtractArchive(u"C:\\box\\in.zip", u"C:\\box\\out");
  for (const auto& entry : std::filesystem::directory_iterator(tkfuzz::ScratchDirectory())) {
    Check(entry.path().filename() == "drive");
  }
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    Check(entry.path().filename() == "box");
  }
  for (const auto& entry : std::filesystem::directory_iterator(box)) {
    const std::string name = entry.path().filename().string();
    Check(name == "in.zip" || name == "out");
  }
  Check(std::filesystem::is_directory(box / "out"));
  std::filesystem::remove_all(box, ignored);
  return 0;
}
