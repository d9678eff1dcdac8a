#include "core/metadata_cpu_update.h"

namespace MetadataThread {

SystemCpuUpdateRecord SystemCpuUpdate;

void MarkSystemCpuUpdated(uint64_t tick) {
  Mutex::SrwLockGuard hold(SystemCpuUpdate.lock, Mutex::SrwMode::kExclusive);
  SystemCpuUpdate.last_update_tick = tick;
  SystemCpuUpdate.state.store(kSystemCpuUpdated, std::memory_order_release);
}

}  // namespace MetadataThread
