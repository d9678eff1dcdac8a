// The events feature's counts per event source: how many events each source
// handed to the events queue's entry, and how many of them were dropped on
// the way, by cause: refused by a full (or stopped) events queue, silenced
// by a source's flood limit (a process reporting more than its share), or
// parked for a process that never became known and expired. What the
// driver link drops before an event exists is counted there
// (driverlink/completion_port.h, driverlink/translation/kernel_messages.h,
// driverlink/sync_message_manager.h); the status command shows both.
//
// An event's source is read from its kind (CountedSourceOf), so one table
// serves every producer. The events plugin state holds one table; the
// queue entry, the delayed-events release and the queue thread count into
// it.
//
// Thread-safety: every count is an atomic, counted and read from any thread
// without a lock; a reader sees each count at some moment of the run, not a
// snapshot of all of them together.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "events/plugin/event_source.h"

class Event;

namespace Events {

// The rows of the table: one per source kind, and one for events of a kind
// no source here produces.
inline constexpr size_t kCountedSourceRows = kSourceKindCount + 1;
inline constexpr size_t kOtherSourceRow = kSourceKindCount;

struct SourceCount {
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> queueFull{0};
  std::atomic<uint64_t> floodLimit{0};
  std::atomic<uint64_t> unattributed{0};

  uint64_t Dropped() const {
    return queueFull.load(std::memory_order_relaxed) + floodLimit.load(std::memory_order_relaxed) +
           unattributed.load(std::memory_order_relaxed);
  }
};

// The row of the source that produces events of this kind: process,
// file (pipe for a file event of a pipe), network, registry, image load,
// volume device, credential access; DNS, security and API events come
// from the ETW controller; any other kind is kOtherSourceRow.
size_t CountedSourceRow(const Event& event);
// The row's name in the status: "process", "etw", "network", "file",
// "registry", "image_load", "credential_access", "volume_device", "pipe",
// "firewall_anti_tamper", "other".
const char* CountedSourceName(size_t row);

class SourceCounts {
 public:
  SourceCount& Of(const Event& event) { return rows_[CountedSourceRow(event)]; }
  const SourceCount& Row(size_t row) const { return rows_[row]; }
  // The drops of every row.
  uint64_t Dropped() const {
    uint64_t total = 0;
    for (const SourceCount& row : rows_) total += row.Dropped();
    return total;
  }

 private:
  std::array<SourceCount, kCountedSourceRows> rows_;
};

}  // namespace Events
