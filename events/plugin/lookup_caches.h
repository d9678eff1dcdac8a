// The bounded recency caches of the event pipeline. Several steps remember
// recent answers in instances of the one generic cache `LruCache`
// (core/caches/lru_cache.h), which differ only in key, value, capacity and owner:
// - the address-verdict cache of the API-event builder (64-bit code
//   address -> the verdict byte of its code check; 2048, program-wide);
// - the alert cache of alert building (item key -> the tick count at which
//   the item's compressed bytes were last attached to an alert; 1000,
//   program-wide);
// - the uniqueness counters and the connection de-duplication cache of
//   each process (events/state/process_history.h) and the executable
//   performance table (events/queue/event_performance_monitor.h), which
//   their owners build;
// - the two reputation caches of the cloud services (capacities from their
//   configuration).
// This file holds the two program-wide instances, whose users have no
// owner of their own, with the lookup-then-store step each of those users
// takes, and names the type of the reputation caches.
//
// Thread-safety: every cache operation takes the instance's own lock for
// its duration. A lookup followed by a store is not atomic: two threads
// that miss on one key both compute the answer and the later store wins,
// which costs only the second computation.
#pragma once

#include <cstdint>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/status.h"

namespace Events::LookupCaches {

inline constexpr uint64_t kAddressVerdictCapacity = 2048;
inline constexpr uint64_t kAlertItemCapacity = 1000;
// Alert building attaches an item's compressed bytes again only once this
// many milliseconds (a day) have passed since it last did.
inline constexpr uint64_t kAlertBytesReattachMilliseconds = 86400000;

using AddressVerdictCache = LruCache<uint64_t, uint8_t>;
using AlertItemCache = LruCache<std::string, uint64_t>;
// Built with the capacity the cloud-services configuration gives.
using ReputationCache = LruCache<std::string, uint64_t>;

// The program-wide instances, built on first use and destroyed at program
// exit (each then logs its statistics line once).
AddressVerdictCache& AddressVerdicts();
AlertItemCache& AlertItems();

// The code check whose verdict the address-verdict cache keeps.
using AddressCheck = uint8_t (*)(uint64_t address, void* context);

// The API-event builder's step for one call-stack address: the cached
// verdict on a hit, else the verdict `check` gives; either way the verdict
// is stored again, so the address becomes the most recently used. A failed
// store (the cache cleared itself) only costs a later miss.
uint8_t CheckAddress(AddressVerdictCache& cache, uint64_t address, AddressCheck check,
                     void* context);

// Alert building's step for one item: false when the item's compressed
// bytes were attached less than a day ago (tick count of the installed
// clock); otherwise true, with the item stored under the current tick
// count. A failed store is traced and still answers true.
bool ShouldAttachCompressedBytes(AlertItemCache& cache, const std::string& key);

}  // namespace Events::LookupCaches
