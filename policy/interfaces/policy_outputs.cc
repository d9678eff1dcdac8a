#include "policy/interfaces/policy_outputs.h"

#include "core/logging/logging.h"
#include "core/sync/mutex.h"

namespace {

std::atomic<Comms::SendDocumentHook> g_send_document{nullptr};
std::atomic<Metadata::SendOffScheduleHook> g_send_now{nullptr};
std::atomic<InstallLib::CheckUninstallProtectionHook> g_uninstall_protection{nullptr};
std::atomic<ProcessMemory::TrimHook> g_trim{nullptr};

Mutex::SrwLock g_applied_lock;
AppliedPolicySnapshot g_applied;

}  // namespace

namespace Comms {

SendDocumentHook SetSendDocumentHook(SendDocumentHook hook) {
  return g_send_document.exchange(hook, std::memory_order_acq_rel);
}

NimboStatus SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags) {
  const SendDocumentHook hook = g_send_document.load(std::memory_order_acquire);
  if (hook == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return hook(document, flags);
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

}  // namespace AppliedPolicyInfo

namespace Metadata {
SendOffScheduleHook SetSendOffScheduleHook(SendOffScheduleHook hook) {
  return g_send_now.exchange(hook, std::memory_order_acq_rel);
}
void SendOffSchedule(bool policy_changed) {
  if (const SendOffScheduleHook hook = g_send_now.load(std::memory_order_acquire)) {
    hook(policy_changed);
  }
}
}  // namespace Metadata

namespace InstallLib {
CheckUninstallProtectionHook SetCheckUninstallProtectionHook(CheckUninstallProtectionHook hook) {
  return g_uninstall_protection.exchange(hook, std::memory_order_acq_rel);
}
bool CheckUninstallProtection() {
  const CheckUninstallProtectionHook hook = g_uninstall_protection.load(std::memory_order_acquire);
  return hook != nullptr && hook();
}
}  // namespace InstallLib

namespace ProcessMemory {
TrimHook SetTrimHook(TrimHook hook) { return g_trim.exchange(hook, std::memory_order_acq_rel); }
void Trim() {
  if (const TrimHook hook = g_trim.load(std::memory_order_acquire)) hook();
}
}  // namespace ProcessMemory
