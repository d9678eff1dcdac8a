/*
 * Keeps byte and block counts along a chain of trackers linked by parent. Plain blocks are counted
 * by walking that chain; events go through a table in each tracker, where a repeated charge raises
 * only the reference count. Each charge of an event needs one release on the same tracker.
 */
#include "tyq/mem/memory_tracker.h"

#include "tyq/event/data_element.h"

namespace TyqLib::Mem {

void MemoryTracker::Add(uint64_t count, bool propagate) {
  for (MemoryTracker* t = this; t != nullptr; t = propagate ? t->parent : nullptr) {
    t->bytes += count;
    t->allocations += 1;
  }
}

void MemoryTracker::Subtract(uint64_t count, bool propagate) {
  for (MemoryTracker* t = this; t != nullptr; t = propagate ? t->parent : nullptr) {
    t->bytes -= count;
    t->allocations -= 1;
  }
}

uint64_t MemoryTracker::ChargeDocument(const std::shared_ptr<RuleEvent>& event) {
  if (!event) return 0;
  const RuleEvent* key = event.get();
  uint64_t size = 0;
  // The recursion reaches the root before any level touches its own table, so the size measured
  // there comes back down for each level to store.
  if (parent != nullptr) size = parent->ChargeDocument(event);
  auto it = documents.find(key);
  if (it != documents.end()) {
    it->second.references += 1;
    return it->second.size;
  }
  if (parent == nullptr) {
    SizeCounter counter;
    counter.ownedBytes += sizeof(RuleEvent);
    if (event->cachedSize != 0) {
      counter.ownedBytes += event->cachedSize;
    } else {
      const uint64_t before = counter.ownedBytes;
      event->root.AccumulateSize(counter);
      event->cachedSize = counter.ownedBytes - before;
    }
    size = counter.ownedBytes + counter.sharedBytes;
  }
  documents.emplace(key, DocumentCharge{1, size});
  bytes += size;
  allocations += 1;
  return size;
}

void MemoryTracker::ReleaseDocument(const std::shared_ptr<RuleEvent>& event) {
  if (!event) return;
  const RuleEvent* key = event.get();
  for (MemoryTracker* t = this; t != nullptr; t = t->parent) {
    auto it = t->documents.find(key);
    // Every charge reaches the root from the tracker it was made at, so a
    // tracker without an entry was never charged through this holder: its
    // ancestors' entries belong to others and stay untouched.
    if (it == t->documents.end()) return;
    if (--it->second.references == 0) {
      // Subtracts the size stored at charge time, not a new measurement, so the release cancels
      // exactly what was added.
      t->bytes -= it->second.size;
      t->allocations -= 1;
      t->documents.erase(it);
    }
  }
}

}  // namespace TyqLib::Mem
