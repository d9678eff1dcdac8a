// The fan-out of one event to its subscribers.
#include "protections/rollback/registry/event_broadcast.h"

#include <pthread.h>

#include "core/logging/unit_trace.h"
#include "winemu/base/event.h"

namespace RollbackRegistry {
namespace {

constexpr char kUnit[] = "RollbackRegistry";

}  // namespace

CEventBroadcast::~CEventBroadcast() {
  const NimboStatus rc = CEventBroadcast::Stop();
  if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
}

NimboStatus CEventBroadcast::Start() {
  stopEvent_ = winemu::CreateEventW(nullptr, true, false, nullptr);
  if (stopEvent_ == nullptr) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    status_.store(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  worker_ = std::thread([this] { Worker(); });
  status_.store(kStatusSuccess);
  return kStatusSuccess;
}

void CEventBroadcast::Worker() {
  (void)pthread_setname_np(pthread_self(), "RegEventFanout");
  const winemu::HANDLE handles[2] = {stopEvent_, sourceEvent_};
  for (;;) {
    const winemu::DWORD rc = winemu::WaitForMultipleObjects(2, handles, false, winemu::INFINITE);
    if (rc != winemu::WAIT_OBJECT_0 + 1) return;  // stopped, or the wait failed
    std::lock_guard<std::mutex> hold(mutex_);
    for (const winemu::HANDLE event : subscribers_) {
      if (!winemu::SetEvent(event)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "SetEvent failed: %u", winemu::GetLastError());
        TK_UNIT_TRACE_SET(kUnit, kStatusFailureInAnExternalSoftwareComponent);
      }
    }
  }
}

NimboStatus CEventBroadcast::Subscribe(winemu::HANDLE event) {
  if (GetStatus() != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailedToInitialize);
    return kStatusFailedToInitialize;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  subscribers_.insert(event);
  return kStatusSuccess;
}

NimboStatus CEventBroadcast::Unsubscribe(winemu::HANDLE event) {
  if (GetStatus() != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailedToInitialize);
    return kStatusFailedToInitialize;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (subscribers_.erase(event) == 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return kStatusNotFound;
  }
  return kStatusSuccess;
}

NimboStatus CEventBroadcast::Stop() {
  if (status_ == kStatusSuccess) {
    if (!winemu::SetEvent(stopEvent_)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "SetEvent failed: %u", winemu::GetLastError());
    }
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    (void)winemu::CloseHandle(stopEvent_);
    stopEvent_ = nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    subscribers_.clear();
  }
  status_.store(kStatusCompleted);
  return kStatusSuccess;
}

}  // namespace RollbackRegistry
