// Module lists and remote memory reading: AttachModuleInfo fills the module
// part of a ProcessInfo (one record per loaded image with its base, size,
// drive-letter path and optional file digests), sharing one image object per
// path through the cache's module cache; ReadRemoteMemory copies a range of
// another process region by region, ending, zero-filling or failing at
// unreadable pages as the caller chooses. Used by the process readers, the
// memory map, call-stack capture, stealth-code analysis, thread monitoring
// and alert enrichment.
//
// Thread-safety: no state of its own; a cache passed in is used by one
// thread at a time (platform/process/process_info.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "platform/process/process_info.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

// The image object of a module: its path and the digests of its file. The
// PE facts of the image attach here once the file-information layer reads
// them; until then Load only proves the file can be opened for reading.
class ProcessModuleImage {
 public:
  void SetPath(WString path) { path_ = std::move(path); }
  const WString& Path() const { return path_; }
  // The parts of the image to read (the module lister asks for 7).
  void SetParts(uint32_t parts) { parts_ = parts; }
  uint32_t Parts() const { return parts_; }
  // true when the image's file can be opened for reading.
  bool Load();
  bool Loaded() const { return loaded_; }

  std::string md5;
  std::string sha1;
  std::string sha256;

 private:
  WString path_;
  uint32_t parts_ = 0;
  bool loaded_ = false;
};

// One loaded module, shared between the ProcessInfo that lists it and whoever
// keeps it.
struct ProcessModuleInfo {
  uint64_t baseAddress = 0;
  uint64_t size = 0;
  std::shared_ptr<ProcessModuleImage> image;  // shared by modules of one path with the cache
  WString path;                               // drive-letter form
  std::string md5;                            // filled only when asked for
  std::string sha1;
  std::string sha256;
};

namespace PlatformProcesses {

// Replaces info.modules by the modules of info.pid, the executable first.
// With `no_cache` each module gets its own image object (path and digests
// only); otherwise the cache holds one loaded object per path.
// kStatusRequestedInformationIsNotAvailableInThe for pid 0, kStatusNotPermitted when the process
// may not be opened (no log line), kStatusExternalFailure when it cannot be opened otherwise or its
// modules cannot be listed in ten attempts.
[[nodiscard]] NimboStatus AttachModuleInfo(
    ProcessInfo& info,
    std::unordered_map<WString, std::shared_ptr<ProcessModuleImage>>* module_cache, bool no_cache,
    bool md5, bool sha1, bool sha256);

// Reads `size` bytes at `address` of the process into `out`, which ends
// with exactly the bytes gathered. An unreadable region (not committed,
// guard or no-access pages) ends the read with 0, or with `zero_fill` is
// stored as zeros. A readable region that cannot be read ends the read
// with 0, or with `strict` fails it with kStatusExternalFailure. kStatusInvalidParameter for an
// invalid handle (out emptied); size 0 gives 0 and an empty out.
[[nodiscard]] NimboStatus ReadRemoteMemory(winemu::HANDLE process, uint64_t address,
                                           std::vector<uint8_t>& out, size_t size, bool zero_fill,
                                           bool strict);

}  // namespace PlatformProcesses
