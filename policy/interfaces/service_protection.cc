#include "policy/interfaces/service_protection.h"

#include <atomic>

#include "core/logging/logging.h"

namespace {
std::atomic<Util::ServiceProtectionHook> g_protection_hook{nullptr};
}  // namespace

namespace Util {

ServiceProtectionHook SetServiceProtectionHook(ServiceProtectionHook hook) {
  return g_protection_hook.exchange(hook, std::memory_order_acq_rel);
}

NimboStatus IsServiceAntimalwareProtected(bool& is_protected) {
  is_protected = false;
  const ServiceProtectionHook hook = g_protection_hook.load(std::memory_order_acquire);
  if (hook == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  const NimboStatus status = hook(is_protected);
  if (status != kStatusSuccess) is_protected = false;
  return status;
}

}  // namespace Util
