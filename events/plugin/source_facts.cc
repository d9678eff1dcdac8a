#include "events/plugin/source_facts.h"

#include <atomic>

#include "driverlink/completion_port.h"
#include "driverlink/device_control.h"
#include "driverlink/sync_message_manager.h"
#include "events/queue/source_counts.h"
#include "events/sources/process/process_event_source.h"

namespace Events {
namespace {

class Writer {
 public:
  void U64(Quorvel::QuorvelMap& map, const char* key, uint64_t value) {
    Check(map.SetU64(key, value));
  }
  void Map(Quorvel::QuorvelMap& map, const char* key, Quorvel::QuorvelMap&& value) {
    Check(map.SetMapMoved(key, std::move(value)));
  }
  void Append(Quorvel::QuorvelMap& map, const char* key, Quorvel::QuorvelMap& value) {
    Check(map.AppendMap(key, value));
  }
  void Check(NimboStatus status) {
    if (status_ == kStatusSuccess) status_ = status;
  }
  NimboStatus status() const { return status_; }

 private:
  NimboStatus status_ = kStatusSuccess;
};

std::atomic<OwnRefusalCount> g_own_refusals[kCountedSourceRows] = {};

uint64_t OwnRefusals(size_t row) {
  const OwnRefusalCount count = g_own_refusals[row].load();
  return count == nullptr ? 0 : count();
}

}  // namespace

void SetOwnRefusalCount(SourceKind kind, OwnRefusalCount count) {
  const size_t row = static_cast<size_t>(kind);
  if (row < kCountedSourceRows) g_own_refusals[row].store(count);
}

NimboStatus WriteSourceFacts(EventsPluginState& state, Quorvel::QuorvelMap& out) {
  Writer write;
  Quorvel::QuorvelMap queue;
  write.U64(queue, "depth", state.eventsQueue.Size());
  write.U64(queue, "capacity", state.eventsQueue.MaxSize());
  {
    Mutex::LockGuard hold(state.delayedEventsLock);
    write.U64(queue, "delayed", state.delayedEvents.size());
  }
  write.Map(out, "queue", std::move(queue));
  uint64_t own_refusals = 0;
  for (size_t row = 0; row < kCountedSourceRows; ++row) own_refusals += OwnRefusals(row);
  write.U64(out, "dropped", state.sourceCounts.Dropped() + own_refusals);
  for (size_t row = 0; row < kCountedSourceRows; ++row) {
    const SourceCount& count = state.sourceCounts.Row(row);
    const uint64_t refused = OwnRefusals(row);
    Quorvel::QuorvelMap source;
    write.Check(source.SetString("name", CountedSourceName(row)));
    write.U64(source, "in", count.in.load(std::memory_order_relaxed));
    write.U64(source, "dropped", count.Dropped() + refused);
    write.U64(source, "queue_full", count.queueFull.load(std::memory_order_relaxed));
    write.U64(source, "flood_limit", count.floodLimit.load(std::memory_order_relaxed));
    write.U64(source, "unattributed", count.unattributed.load(std::memory_order_relaxed));
    write.U64(source, "window_full", refused);
    write.Append(out, "sources", source);
  }
  Kernel::KernelMessageContext& kernel = Sources::ProcessRuntime().kernel;
  const uint64_t async_full = CompletionPort::DroppedFull();
  const uint64_t kernel_full = kernel.dropped.load();
  // The synchronous requests' queues: the three kinds with a queue of their
  // own and one (of any other kind) for the rest.
  const uint64_t sync_full = KernelComms::SyncKernelMessageManager::DroppedFullAll();
  Quorvel::QuorvelMap link;
  write.U64(link, "dropped", async_full + kernel_full + sync_full);
  write.U64(link, "async_queue_full", async_full);
  write.U64(link, "kernel_queue_full", kernel_full);
  write.U64(link, "sync_queue_full", sync_full);
  write.U64(link, "async_depth", CompletionPort::AsyncQueueSize());
  write.U64(link, "kernel_queue_depth", kernel.queue.Size());
  write.U64(link, "file_modifications_repeated", kernel.modifiedPaths.Repeats());
  write.U64(link, "modified_path_sets_refilled", kernel.modifiedPaths.Refills());
  write.Map(out, "driver_link", std::move(link));
  // What the driver itself discarded: its full send queue, and the
  // reports its host's live feeds lost before the driver saw them. Absent
  // while the driver does not answer.
  DeviceControl::SendStatistics driver;
  if (DeviceControl::QuerySendStatistics(driver) == kStatusSuccess) {
    Quorvel::QuorvelMap figures;
    write.U64(figures, "dropped", driver.dropped);
    write.U64(figures, "pending", driver.pending);
    write.U64(figures, "last_drop_time", driver.lastDropTime);
    write.Map(out, "driver", std::move(figures));
  }
  return write.status();
}

}  // namespace Events
