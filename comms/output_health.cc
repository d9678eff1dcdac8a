#include "comms/output_health.h"

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace Comms {
namespace {

Mutex::CriticalSectionLock g_health_lock;
std::string g_reasons[kHealthPartCount] TK_GUARDED_BY(g_health_lock);

void (*g_listener)(void*) TK_GUARDED_BY(g_health_lock) = nullptr;
void* g_listener_context TK_GUARDED_BY(g_health_lock) = nullptr;

bool Known(HealthPart part) { return part >= 0 && part < kHealthPartCount; }

// Sets the reason of `part`; calls the listener when the part turned. The
// call is made under the lock, so that a listener being removed is never
// called after its removal returned.
void SetReason(HealthPart part, const std::string& reason) {
  Mutex::LockGuard hold(g_health_lock);
  const bool turned = g_reasons[part].empty() != reason.empty();
  g_reasons[part] = reason;
  if (turned && g_listener != nullptr) g_listener(g_listener_context);
}

}  // namespace

void SetDegraded(HealthPart part, const std::string& reason) {
  if (Known(part)) SetReason(part, reason.empty() ? std::string("unable to write") : reason);
}

void ClearDegraded(HealthPart part) {
  if (Known(part)) SetReason(part, std::string());
}

void SetHealthListener(void (*listener)(void* context), void* context) {
  Mutex::LockGuard hold(g_health_lock);
  g_listener = listener;
  g_listener_context = context;
}

bool IsDegraded(HealthPart part) {
  if (!Known(part)) return false;
  Mutex::LockGuard hold(g_health_lock);
  return !g_reasons[part].empty();
}

std::vector<std::string> DegradedReasons() {
  std::vector<std::string> reasons;
  Mutex::LockGuard hold(g_health_lock);
  for (const std::string& reason : g_reasons) {
    if (!reason.empty()) reasons.push_back(reason);
  }
  return reasons;
}

}  // namespace Comms
