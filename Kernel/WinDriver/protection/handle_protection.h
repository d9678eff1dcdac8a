// The object callbacks on process and thread handles: once the service
// has authenticated they strip every right outside a small allowed set
// from handles that other processes open or duplicate to the agent's
// protected processes, report cross-process handle requests while the
// service asks for them, and with trace mode bit 0 print each reduction
// to the kernel debugger. Registration and unregistration are serialised
// by one mutex; the callback runs in the requesting thread and reads only
// the process table and atomic switches.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Allowed rights: by default, and for a protected requester of the agent.
inline constexpr uint32_t kProcessAllowedAccess = 0x00101000;
inline constexpr uint32_t kProcessAllowedAccessProtected = 0x00121410;
inline constexpr uint32_t kThreadAllowedAccess = 0x00100A00;
inline constexpr uint32_t kThreadAllowedAccessProtected = 0x00120A48;

inline constexpr char16_t kHandleAltitudes[3][10] = {u"260350.5", u"260350.6", u"260350.7"};

// Driver entry: the registration mutex exists from here on.
void InitializeHandleCallbacks();
// Registers the callbacks on process and thread handles (once; a
// registration already made succeeds). STATUS_DRIVER_INTERNAL_ERROR before
// InitializeHandleCallbacks.
NTSTATUS qzRegisterCallbacks();
// Unregisters; with `settings_read` also clears protection bit 0 on every
// process and switches hardening off. Forgets the mutex (unload).
void UnregisterHandleCallbacks(bool settings_read);
void SetHardening(bool on);
bool HardeningOn();
bool HandleCallbacksRegistered();

// The pre-operation callback (exposed for tests of the rules).
void HandlePreOperation(void* context, kernelemu::HandleOperation* operation);

}  // namespace windriver
