// The memory scan's refused requests, kept here, below both the memory scan
// that counts them where its queues refuse them and the metrics document
// that carries them beside the other queues' drops (the document's library
// does not reach the memory scan). `status` reads the same counters.
//
// Thread-safety: atomic counters, written and read from any thread; they
// grow for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace MemoryScanCounts {

struct Counts {
  // Requests lost because a queue was full.
  std::atomic<uint64_t> lost{0};
  // Requests refused by design: the process had one waiting already (the
  // ready queue holds one per process) ...
  std::atomic<uint64_t> refusedWaiting{0};
  // ... or it was scanned less than the throttle's window ago.
  std::atomic<uint64_t> refusedThrottled{0};

  uint64_t RefusedByDesign() const { return refusedWaiting.load() + refusedThrottled.load(); }
};

// The process's one set of counts.
Counts& Get();

}  // namespace MemoryScanCounts
