/*
 * Keeps the registered callbacks in one list behind a lock; registering appends, unregistering
 * erases by handle, and firing calls a copy of the list.
 */
#include "winemu/base/power.h"

#include <mutex>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu {
namespace {

struct Registration {
  PowerNotifyHandle handle;
  PowerCallback callback;
  void* context;
};

struct Registry {
  std::mutex lock;
  // Starts at 1 because 0 is the failure result of registering.
  PowerNotifyHandle next = 1;
  std::vector<Registration> entries;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

PowerNotifyHandle RegisterSuspendResumeNotification(PowerCallback callback, void* context) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  PowerNotifyHandle h = r.next++;
  r.entries.push_back({h, callback, context});
  return h;
}

bool UnregisterSuspendResumeNotification(PowerNotifyHandle handle) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->handle == handle) {
      // Erasing from the vector keeps the others in registration order.
      r.entries.erase(it);
      return true;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

void FirePowerBroadcast(uint32_t type) {
  // The callbacks run from a copy with the lock released, so one may register or unregister
  // without deadlocking. An entry removed after the copy is made is still called in this round.
  std::vector<Registration> copy;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    copy = r.entries;
  }
  for (const auto& e : copy) e.callback(e.context, type, nullptr);
}

}  // namespace winemu
