#include "policy/interfaces/policy_outputs.h"

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "policy/interfaces/policy_host.h"

namespace {

Mutex::SrwLock g_applied_lock;
AppliedPolicySnapshot g_applied;

}  // namespace

namespace Comms {

NimboStatus SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags) {
  return Policy::Host()->SendDocument(document, flags);
}

}  // namespace Comms

namespace AppliedPolicyInfo {

AppliedPolicySnapshot Get() {
  Mutex::SrwLockGuard hold(g_applied_lock, Mutex::SrwMode::kShared);
  return g_applied;
}

void Set(const AppliedPolicySnapshot& snapshot) {
  Mutex::SrwLockGuard hold(g_applied_lock, Mutex::SrwMode::kExclusive);
  g_applied = snapshot;
}

bool OnlyWarned() {
  Mutex::SrwLockGuard hold(g_applied_lock, Mutex::SrwMode::kShared);
  return g_applied.status == "warning";
}

}  // namespace AppliedPolicyInfo

namespace Metadata {
void SendOffSchedule(bool policy_changed) { Policy::Host()->SendOffSchedule(policy_changed); }
}  // namespace Metadata

namespace InstallLib {
bool CheckUninstallProtection() { return Policy::Host()->CheckUninstallProtection(); }
}  // namespace InstallLib

namespace ProcessMemory {
void Trim() { Policy::Host()->TrimMemory(); }
}  // namespace ProcessMemory
