// MetadataThread::SystemCpuUpdate: the host-metrics feature's record of its
// system-wide CPU information: when it last updated that information (tick
// count in milliseconds since boot) and a state word. The feature sets the
// state to kSystemCpuUpdated together with the tick when it updates the
// information; readers (TrackingInfo::AddSample, core/performance_monitor.h)
// set it to kSystemCpuRequested to ask for fresh information and read the
// tick under the lock taken shared.
// Thread-safety: the tick is guarded by the record's lock; the state word is
// atomic, so a reader may set it while holding the lock shared.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mutex.h"

namespace MetadataThread {

inline constexpr uint32_t kSystemCpuRequested = 1;
inline constexpr uint32_t kSystemCpuUpdated = 2;

struct SystemCpuUpdateRecord {
  Mutex::SrwLock lock;
  uint64_t last_update_tick = 0;  // guarded by lock
  std::atomic<uint32_t> state{0};
};

// The process-wide record.
extern SystemCpuUpdateRecord SystemCpuUpdate;

// The feature's side: records an update at `tick` (state kSystemCpuUpdated).
void MarkSystemCpuUpdated(uint64_t tick);

}  // namespace MetadataThread
