// CacheRegistry: the process-wide set of live recency caches. Every
// LruCache enters its address when it is built and leaves when it is
// destroyed. The set and its reader/writer lock are created on first use
// (under a spin flag) and destroyed at process exit; calls after that do
// nothing.
// Thread-safety: every operation may be called from any thread; the set is
// changed under its lock taken exclusive.
#pragma once

#include <cstddef>

namespace CacheRegistry {

// Adds the address when it is not present yet; a null address does nothing.
void Register(const void* cache);
// Removes the address.
void Unregister(const void* cache);

// For tests: whether an address is registered, and how many are.
bool IsRegistered(const void* cache);
size_t Count();

}  // namespace CacheRegistry
