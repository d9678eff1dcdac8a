// FileObjectInMemoryCache: one shared, cache-backed file object per path for
// the whole process (event sources, process cache, alert builders, malware
// scoring, the driver link), in one bounded cache that forgets the least
// recently used path first. Paths are keys exactly as given (no case
// folding). The file cache feature creates the cache at its start
// (SetCapacity 5000) and sizes it from its configuration.
// Thread-safety: one process-wide lock serialises the three operations; the
// objects handed out protect themselves and loads never run under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "fileinfo/file/file_object.h"
#include "winemu/base/wstring.h"

namespace FileObjectInMemoryCache {

// Flag of GetFileObject: do not test whether the path exists.
inline constexpr uint32_t kSkipExistenceTest = 1;

// The cached object of the path, created on a miss. kStatusInvalidFile (no
// log line) when the path does not exist unless kSkipExistenceTest;
// kStatusInvalidState before the cache exists.
NimboStatus GetFileObject(const WString& path, std::shared_ptr<FileObject>& out, uint32_t flags);
// Replaces the cache by an empty one of that capacity, unless it has it already.
void SetCapacity(size_t capacity);
// Drops the cache, as before the file cache feature's start.
void RemoveForTesting();
// Drops the PE information object of a cached path. kStatusNotFound when the
// path is not cached, kStatusInvalidState before the cache exists.
NimboStatus ForgetPeInfo(const WString& path);
// The counters of the current cache (0 before it exists), for diagnostics.
int64_t Hits();
int64_t Misses();

}  // namespace FileObjectInMemoryCache
