// The abort hook over the hook engine.
#include "service/crash/abort_hook.h"

#include <cstdint>
#include <cstdlib>

#include "core/logging/logging.h"
#include "service/crash/trampoline_engine.h"
#include "winemu/base/debug_output.h"
#include "winemu/processes/processes.h"

namespace Mitigations {
namespace {

#if defined(__aarch64__)
void* g_abort_routine = reinterpret_cast<void*>(&std::abort);
#else
void* g_abort_routine = nullptr;  // not Arm64 code: never patched
#endif

// The two bytes of the kernel debugger information (class 35).
struct KernelDebuggerInformation {
  uint8_t debuggerEnabled;
  uint8_t debuggerNotPresent;
};

}  // namespace

void** AbortPointer() { return &g_abort_routine; }

NimboStatus HookAbortForKernelDebugger() {
  if (HookEngine::TransactionBegin() != 0) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  (void)HookEngine::UpdateThread(winemu::GetCurrentThread());
  (void)HookEngine::Attach(&g_abort_routine, reinterpret_cast<void*>(&AbortWithDebugBreak));
  if (HookEngine::TransactionCommit() != 0) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return kStatusSuccess;
}

void AbortWithDebugBreak() {
#if defined(__aarch64__)
  __asm__ volatile("brk #0xf000");
#endif
  if (g_abort_routine != nullptr) reinterpret_cast<void (*)()>(g_abort_routine)();
  std::abort();  // the runtime's abort does not return; this is never reached
}

bool HookAbortIfKernelDebuggerAttached() {
  const bool present = winemu::IsKernelDebuggerPresent();
  const KernelDebuggerInformation info{static_cast<uint8_t>(present),
                                       static_cast<uint8_t>(!present)};
  if (info.debuggerEnabled == 0 || info.debuggerNotPresent != 0) return false;
  (void)HookAbortForKernelDebugger();
  return true;
}

}  // namespace Mitigations
