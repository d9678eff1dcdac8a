#include "Kernel/WinDriver/protection/handle_protection.h"

#include <mutex>
#include <string>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/registry/registry_settings.h"

namespace windriver {

using namespace kernelemu;

namespace {

struct Registration {
  std::mutex mutex;
  bool initialized = false;
  bool registered = false;
  void* handle = nullptr;
};
Registration g_registration;
std::atomic<uint8_t> g_hardening{0};

void PostOperation(void*, const HandleOperation*) {}

// A requester whose protection earns the wider rights on the agent:
// protected (type 2, any signer) or protected-light (type 1) with signer 3
// to 7.
bool ProtectedRequester(uint8_t protection) {
  const uint8_t type = protection & 0x7;
  const uint8_t signer = protection >> 4;
  return type == 2 || (type == 1 && signer >= 3 && signer <= 7);
}

void Trace(bool is_process, uint32_t requested, uint32_t granted, uint64_t requester,
           const std::u16string& requester_image, uint64_t target,
           const std::u16string& target_image) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
             is_process ? "ENDPOINT DENY PROCESS: Requested %08x Granted %08x SourcePID: %u "
                          "SourceName: '%ws' TargetPID: %u TargetName: '%ws'\n"
                        : "ENDPOINT DENY THREAD: Requested %08x Granted %08x SourcePID: %u "
                          "SourceName: '%ws' TargetPID: %u TargetName: '%ws'\n",
             requested, granted, static_cast<uint32_t>(requester), requester_image.c_str(),
             static_cast<uint32_t>(target), target_image.c_str());
}

}  // namespace

void InitializeHandleCallbacks() {
  std::lock_guard guard(g_registration.mutex);
  g_registration.initialized = true;
}

NTSTATUS qzRegisterCallbacks() {
  std::lock_guard guard(g_registration.mutex);
  if (!g_registration.initialized) return STATUS_DRIVER_INTERNAL_ERROR;
  if (g_registration.registered) return STATUS_SUCCESS;
  auto* operations = static_cast<OperationRegistration*>(
      ExAllocatePoolZero(2 * sizeof(OperationRegistration), kDriverTag));
  if (operations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const uint32_t both = OB_OPERATION_HANDLE_CREATE | OB_OPERATION_HANDLE_DUPLICATE;
  operations[0] = {ObjectType::kProcess, both, HandlePreOperation, PostOperation};
  operations[1] = {ObjectType::kThread, both, HandlePreOperation, PostOperation};
  CallbackRegistrationRecord record;
  record.version = ObGetFilterVersion();
  record.operation_count = 2;
  record.operations = operations;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    record.altitude = kHandleAltitudes[attempt];
    status = ObRegisterCallbacks(record, &g_registration.handle);
    if (status != STATUS_FLT_INSTANCE_ALTITUDE_COLLISION) break;
    if (attempt < 2) {
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
                 "qzRegisterCallbacks:Status Filter Instance Altitude Collision %d.\n",
                 attempt + 1);
    }
  }
  if (NT_SUCCESS(status)) g_registration.registered = true;
  ExFreePoolWithTag(operations, kDriverTag);
  return status;
}

void UnregisterHandleCallbacks(bool settings_read) {
  {
    std::lock_guard guard(g_registration.mutex);
    if (!g_registration.initialized) return;
    if (g_registration.registered) {
      ObUnRegisterCallbacks(g_registration.handle);
      g_registration.handle = nullptr;
      g_registration.registered = false;
    }
    g_registration.initialized = false;
  }
  if (settings_read) {
    g_process_table.ClearProtectionAll();
    SetHardening(false);
  }
}

void SetHardening(bool on) { g_hardening = on ? 1 : 0; }
bool HardeningOn() { return g_hardening.load() != 0; }
// A seam only tests drive: they check the registration and its undoing.
bool HandleCallbacksRegistered() {
  std::lock_guard guard(g_registration.mutex);
  return g_registration.registered;
}

void HandlePreOperation(void*, HandleOperation* op) {
  if (op->kernel_handle || KeIsAttachedProcess()) return;
  const uint64_t requester = PsGetCurrentProcessId();
  const uint64_t agent = g_port.agent_process_id.load();
  if (agent != 0 && requester == agent) return;
  if (!HardeningOn()) return;
  const bool is_process = op->object_type == ObjectType::kProcess;
  const uint64_t target = op->target_process_id;
  if (target == requester) return;  // its own process or threads
  if (op->operation != OB_OPERATION_HANDLE_CREATE &&
      op->operation != OB_OPERATION_HANDLE_DUPLICATE) {
    return;
  }
  const uint32_t requested = op->desired_access;
  const uint32_t target_flags =
      g_process_table.TestFlags(target, kProcessProtected | kProcessCredentialTarget);
  const bool is_protected = (target_flags & kProcessProtected) != 0;
  const bool credential = (target_flags & kProcessCredentialTarget) != 0;
  ProcessTable::Snapshot source{};
  const bool source_known = g_process_table.Lookup(requester, &source);
  bool wide = false;
  if (agent != 0 && target == agent && source_known) wide = ProtectedRequester(source.protection);
  if (source_known && (source.flags & kProcessHandleExempt) != 0) return;
  const uint32_t allowed = is_process
                               ? (wide ? kProcessAllowedAccessProtected : kProcessAllowedAccess)
                               : (wide ? kThreadAllowedAccessProtected : kThreadAllowedAccess);
  const bool exceeds = (requested & ~allowed) != 0;
  uint32_t reasons = (credential ? wire::kHandleReasonCredentialTarget : 0) |
                     (is_protected ? wire::kHandleReasonProtectedTarget : 0);
  if (exceeds) {
    reasons |= is_process ? wire::kHandleReasonProcessExceeds : wire::kHandleReasonThreadExceeds;
  }
  ProcessTable::Snapshot destination{};
  bool destination_known = false;
  if (g_settings.ProcessHandleEvents != 0) {
    destination_known = g_process_table.Lookup(target, &destination);
    HandleAccessFacts facts;
    facts.requester_process_id = requester;
    facts.requester_thread_id = PsGetCurrentThreadId();
    facts.requester_parent_id = source_known ? source.parent_process_id : 0;
    facts.requester_session_id = source_known ? source.session_id : 0;
    facts.requester_image = source_known ? source.image_path : std::u16string();
    facts.target_process_id = target;
    facts.target_parent_id = destination_known ? destination.parent_process_id : 0;
    facts.target_session_id = destination_known ? destination.session_id : 0;
    facts.target_image = destination_known ? destination.image_path : std::u16string();
    facts.is_process = is_process;
    facts.requested_access = requested;
    facts.reason_bits = reasons;
    wire::ShortCallStackRecord* stack = nullptr;
    if (exceeds && target != agent && credential && HasRoutine(kRtlWalkFrameChain)) {
      stack = static_cast<wire::ShortCallStackRecord*>(
          ExAllocatePoolZero(sizeof(wire::ShortCallStackRecord), kDriverTag));
      if (stack != nullptr && !NT_SUCCESS(CaptureShortCallStack(stack))) stack->frame_count = 0;
    }
    facts.call_stack = stack;
    (void)QueueHandleAccess(facts);  // a lost report never changes the request
    if (stack != nullptr) ExFreePoolWithTag(stack, kDriverTag);
  }
  if (exceeds && is_protected) op->desired_access = requested & allowed;
  if ((g_trace_mode.load() & 1) != 0 && op->desired_access != requested) {
    if (!destination_known) destination_known = g_process_table.Lookup(target, &destination);
    Trace(is_process, requested, op->desired_access, requester,
          source_known ? source.image_path : std::u16string(), target,
          destination_known ? destination.image_path : std::u16string());
  }
}

}  // namespace windriver
