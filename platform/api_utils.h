// WinApi: small process-wide utilities over Windows interfaces that many
// features share: resolving functions of system modules the program does not
// link against (GetProcAddressCached with the process-wide
// ProcAddressCache, which caches module handles, never function addresses),
// the process start key and image path that the kernel keeps per process
// (QueryProcessStartKey, GetProcessImagePathFromTelemetry) and the boot
// identifier of the host (GetBootId). Failure paths write the level-8
// trace "Cleanup status (%s)"; failed system calls the system-status trace.
//
// Thread-safety: GetProcAddressCached may be called from any thread
// (lookups share the cache's lock, entering a module takes it exclusively,
// the load itself runs outside it). QueryProcessStartKey keeps no state and
// reads only the record's fixed fields (never the image path or command
// line). GetBootId may compute its value twice when first called by
// two threads at once; both compute the same value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/modules/modules.h"

namespace WinApi {

// Module name (compared byte by byte, so case-sensitive) -> module handle.
// The destructor frees every cached module once.
class ProcAddressCache {
 public:
  ProcAddressCache() = default;
  ~ProcAddressCache();
  ProcAddressCache(const ProcAddressCache&) = delete;
  ProcAddressCache& operator=(const ProcAddressCache&) = delete;

  // The process-wide instance, created on first use.
  static std::shared_ptr<ProcAddressCache> Instance();

  Mutex::SrwLock lock;
  std::map<std::string, winemu::HMODULE> modules;  // guarded by lock
};

// Resolves `function_name` of `dll_name` into *address: kStatusInvalidParameter for a null
// cache, an empty name or a null output; kStatusInvalidOrUnloadableModule when the module cannot be
// loaded (not cached; the next call tries again); kStatusInvalidOrUnloadableFunction when the
// module has no such function (traced with the system status unless the error is
// ERROR_PROC_NOT_FOUND).
[[nodiscard]] NimboStatus GetProcAddressCached(const std::shared_ptr<ProcAddressCache>& cache,
                                               const std::string& dll_name,
                                               const std::string& function_name, void** address);

// The kernel's start key of a process (unique for one boot). With a
// non-zero expected creation time the process must have been created then.
// kStatusOutOfMemory when the query buffer cannot be had, kStatusInvalidParameter for a null
// handle, kStatusAProvidedBufferIsTooSmall when the record would need a buffer beyond 17 bits,
// kStatusRequestedProcessWasNotFound for a handle that names no (live) process or another process
// than expected, kStatusExternalFailure for other query failures.
[[nodiscard]] NimboStatus QueryProcessStartKey(winemu::HANDLE process,
                                               uint64_t expected_create_time, uint64_t* start_key);

// The image path the kernel recorded for a process (drive form). kStatusExternalFailure when
// the query fails, kStatusOutOfMemory without memory, kStatusAProvidedBufferIsTooSmall for a record
// shorter than 96 bytes, kStatusNotFound when a non-zero expected start key differs,
// kStatusOutOfRange when the record's offsets do not lie inside it.
[[nodiscard]] NimboStatus GetProcessImagePathFromTelemetry(winemu::HANDLE process, WString& path,
                                                           uint64_t expected_start_key);

// The boot identifier of the host, computed once (0 at worst, never fails).
uint32_t GetBootId();

}  // namespace WinApi
