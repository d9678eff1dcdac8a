// The program-wide caches of the event pipeline and their users' steps.
#include "events/plugin/lookup_caches.h"

#include "core/logging/logging.h"
#include "winemu/base/clock.h"

namespace Events::LookupCaches {

AddressVerdictCache& AddressVerdicts() {
  static AddressVerdictCache cache(kAddressVerdictCapacity);
  return cache;
}

AlertItemCache& AlertItems() {
  static AlertItemCache cache(kAlertItemCapacity);
  return cache;
}

uint8_t CheckAddress(AddressVerdictCache& cache, uint64_t address, AddressCheck check,
                     void* context) {
  uint8_t verdict = 0;
  if (cache.Get(address, verdict) != kStatusSuccess) verdict = check(address, context);
  // A failed store empties the cache; the verdict in hand still holds.
  (void)cache.Put(address, verdict);
  return verdict;
}

bool ShouldAttachCompressedBytes(AlertItemCache& cache, const std::string& key) {
  const uint64_t now = winemu::GetTickCount64();
  uint64_t attached = 0;
  if (cache.Get(key, attached) == kStatusSuccess && attached <= now &&
      now - attached < kAlertBytesReattachMilliseconds) {
    return false;
  }
  const NimboStatus stored = cache.Put(key, now);
  if (stored != kStatusSuccess) TK_TRACE_CLEANUP(stored);
  return true;
}

}  // namespace Events::LookupCaches
