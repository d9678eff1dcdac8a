// The module part of an alert's process maps: the "Ext.dll" list of the
// modules a process has loaded, gathered from the live process and kept in a
// small recency cache of the last five processes listed, so that a process
// that has already exited when its alert is built still gets its list; and
// the digests and code-signature fields of every listed module, refreshed on
// each delayed-enrichment attempt.
//
// Callers: the ransomware and thread-monitoring alerts (AddModules), the
// delayed alert enrichment (AddModuleSignatures).
//
// Thread-safety: every function runs on the caller's thread and may be
// called from any thread; the process map belongs to the caller. The module
// cache guards its entries and counters with its own lock; the deep copies
// of module lists are made outside that lock, so no cached record is ever
// shared with a live user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/process/process_modules.h"

namespace TemplateEvents {

// The module list of one process, executable first.
using ModuleList = std::vector<std::shared_ptr<ProcessModuleInfo>>;

// One process instance: its pid and the start text of its process map (the
// start time as the process details write it), so that a reused pid never
// finds the list of the process that had it before.
struct ModuleCacheKey {
  uint32_t pid = 0;
  std::string start;

  // Equal pids and start texts equal byte for byte.
  bool operator==(const ModuleCacheKey& other) const = default;
};

// 64-bit FNV-1a over the text "<pid>-<start>" (the pid in decimal).
struct ModuleCacheKeyHash {
  size_t operator()(const ModuleCacheKey& key) const;
};

// The number of processes whose lists are kept.
inline constexpr uint64_t kModuleCacheCapacity = 5;

// The recency cache of module lists. It holds deep copies only (see
// PutModules, GetModules).
using ModuleListCache = LruCache<ModuleCacheKey, ModuleList, ModuleCacheKeyHash>;

// The process-wide module cache (capacity kModuleCacheCapacity), built on
// first use, entered in the cache registry, destroyed at exit with its
// statistics line.
ModuleListCache& ModuleCache();

// Appends one map per module of the process named by the map's "pid" to the
// list "dll" of its "Ext" map (created when absent): "path", "name" (the
// last component of the path) and, when the base or the size is not zero,
// "Ext" with "mapped_address" (base not zero) and "mapped_size" (size not
// zero). Modules without a path are left out. The list comes from the live
// process and is then stored in `cache`; when the process cannot be listed
// (it has exited, say) the list cached for the same pid and start text is
// used, and without one nothing is written. A pid that is absent, unreadable
// or outside the 32-bit range of process ids writes nothing.
void AddModules(Quorvel::QuorvelMap& process_map, ModuleListCache& cache = ModuleCache());

// For every module map of the process map's "Ext.dll": the digests
// ("hash": SHA-256, plus MD5 and SHA-1 as the alerts settings ask), the list
// "code_signature" in the module's "Ext" and the module's own
// "code_signature" (the first element of that list), from the facts of the
// module's file (Alerts::Host()->ImageFacts). A module whose file cannot
// be described keeps what it had. Without a "pid" or without a "dll" list
// nothing is written. Replaces what an earlier call wrote, so it may run on
// every attempt.
void AddModuleSignatures(Quorvel::QuorvelMap& process_map);

// The cache key of a process map: "pid" (unsigned) and "start" (text).
// kStatusNotFound when either is absent, kStatusInvalidType for a pid that
// does not fit 32 bits or a value of the wrong kind; `key` is written only
// on success.
[[nodiscard]] NimboStatus ReadModuleCacheKey(const Quorvel::QuorvelMap& process_map,
                                             ModuleCacheKey& key);

// Stores a deep copy of `modules` under the map's key as the most recent
// entry, replacing an older entry of the same key and evicting the least
// recently used one beyond the capacity. The key's failure, or
// kStatusUnexpectedFailure when the cache found itself inconsistent (it is
// then emptied).
[[nodiscard]] NimboStatus PutModules(ModuleListCache& cache, const Quorvel::QuorvelMap& process_map,
                                     const ModuleList& modules);

// Appends deep copies of the list cached under the map's key to `modules`
// and makes the entry the most recent; kStatusNotFound (a miss, counted)
// when there is none, or the key's failure. `modules` is left as it was on
// failure.
[[nodiscard]] NimboStatus GetModules(ModuleListCache& cache, const Quorvel::QuorvelMap& process_map,
                                     ModuleList& modules);

// Appends to `destination`, in order, a new record for each record of
// `source` with the same base, size, path and digests and a new image object
// copied from the source's (none when the source has none).
void CopyModuleList(const ModuleList& source, ModuleList& destination);

}  // namespace TemplateEvents
