#include "events/state/device_notification.h"

namespace DeviceNotification {

State& GetState() {
  static State* state = new State();
  return *state;
}

void Deliver(uint32_t event_type, void* event_data) {
  State& state = GetState();
  Mutex::LockGuard hold(state.lock);
  if (state.callback != nullptr) state.callback(event_type, event_data);
}

}  // namespace DeviceNotification
