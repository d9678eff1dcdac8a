// What the driver tells the service of the user-mode side of the thread a
// callback runs in: the full call stack with the memory facts of every
// frame and code bytes around suspicious return addresses, the short call
// stack with module paths, the current system call and its arguments, the
// unique ids of tokens, the probe of the thread's context, the check for
// an unbacked caller, and the system-call numbers resolved from the system
// library. Called by the process, handle and other callbacks in the thread
// that caused the event; the system-call slots are guarded by their own
// mutexes, everything else touches only the caller's record.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Capture flag of a record that a capture ran over.
inline constexpr uint8_t kCaptureRan = 0x2;

// The registers of the current system call.
struct SyscallCapture {
  uint64_t x[8];
  uint64_t stack_arguments[4];
  uint32_t number;
  uint32_t pad;
};
static_assert(sizeof(SyscallCapture) == 104);

// The milliseconds since boot of the last power transition (power-state
// callback).
extern std::atomic<uint64_t> g_last_power_transition_ms;

// Fills a zeroed record for the calling thread.
NTSTATUS CaptureCallStack(wire::CallStackRecord* record);
// With send-time resolution on, completes the module keys of the stack in
// a message body (file, process, registry and image-load bodies) from the
// memory of the process the record names; STATUS_NOT_FOUND when that
// process is gone or another has its id. Called by the send paths.
NTSTATUS ResolveStackPaths(void* body);
NTSTATUS CaptureShortCallStack(wire::ShortCallStackRecord* record);
NTSTATUS CaptureSyscall(SyscallCapture* capture);
// Asks for the thread's debug or control registers as the call-stack flags
// say; only the status is returned.
NTSTATUS ProbeThreadContext(const wire::CallStackRecord* stack, const void* second);
// The "TSA://ProcUnique" values of a process's primary token, and of the
// calling thread's impersonation token (only above Identification).
NTSTATUS GetProcessTokenUniqueId(uint64_t process_id, wire::TokenUniqueId* out);
NTSTATUS GetImpersonationTokenUniqueId(wire::TokenUniqueId* out);
// True when a user frame of the calling thread lies in executable private
// or mapped (not image) memory.
bool CallerHasUnbackedFrame();

enum SyscallSlot : int { kProcessCreationSlot = 0, kThreadCreationSlot = 1 };
// Resolves the number of the system call the named export of the system
// library makes; a slot is tried once per run.
bool ResolveSyscallNumber(const char* function, SyscallSlot slot);
// The resolved number (false when the slot is not resolved).
bool ResolvedSyscallNumber(SyscallSlot slot, uint32_t* number);
// Forgets every slot (driver entry).
void ResetSyscallSlots();
// Marks the calling thread, while alive, as one of the driver's own
// system-call resolution workers (the system library they map is not an
// image load to report).
class ScopedSyscallResolutionWorker {
 public:
  ScopedSyscallResolutionWorker();
  ~ScopedSyscallResolutionWorker();
  ScopedSyscallResolutionWorker(const ScopedSyscallResolutionWorker&) = delete;
  ScopedSyscallResolutionWorker& operator=(const ScopedSyscallResolutionWorker&) = delete;

 private:
  bool previous_;
};
bool IsSyscallResolutionWorker();

}  // namespace windriver
