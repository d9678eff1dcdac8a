/*
 * Creates entries from the block pool, closes the handles they own on destruction, and reads event
 * counters under a shared lock.
 */
#include "events/cache/process_cache_type.h"

#include "core/caches/block_pool.h"

namespace Events::Cache {

ProcessHandleHolder::~ProcessHandleHolder() {
  if (winemu::IsValidHandleValue(handle_)) (void)winemu::CloseHandle(handle_);
}

std::shared_ptr<ProcessCacheType> ProcessCacheType::Create() {
  return BlockPool::MakeShared<ProcessCacheType>();
}

ProcessCacheType::ProcessCacheType() : ProcessEvent(true) {}

ProcessCacheType::~ProcessCacheType() {
  // The exchange empties the field as it takes the handle, so the value closed here is no longer
  // stored.
  const winemu::HANDLE handle = ProcessHandle.exchange(nullptr);
  if (winemu::IsValidHandleValue(handle)) (void)winemu::CloseHandle(handle);
}

uint64_t ProcessCacheType::GetTotalEventCount() const {
  // Each getter locks separately, so totals from two calls may straddle an update.
  Mutex::SrwSharedGuard hold(EventCountsLock);
  return TotalEventCount;
}

uint64_t ProcessCacheType::GetDescendantEventCount() const {
  Mutex::SrwSharedGuard hold(EventCountsLock);
  return DescendantEventCount;
}

uint64_t ProcessCacheType::GetEventCountOfType(int32_t event_type) const {
  Mutex::SrwSharedGuard hold(EventCountsLock);
  // Uses find because operator[] would insert missing types, a write the shared lock does not
  // permit.
  const auto found = EventCountsByType.find(event_type);
  return found == EventCountsByType.end() ? 0 : found->second;
}

}  // namespace Events::Cache
