// Fuzz target of the driver's export lookup in PE files: the input is the
// file, mapped as data. The lookup must never read outside it, and an
// export it finds must be one whose name the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kernel/WinDriver/images/thread_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  for (const char* name : {"LdrSystemDllInitBlock", "A", ""}) {
    uint32_t rva = 0;
    const kernelemu::NTSTATUS status = windriver::ResolveExportInView(file, name, &rva);
    if (status == 0 && std::string(name).size() > 0 &&
        std::string(file.begin(), file.end()).find(name) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
