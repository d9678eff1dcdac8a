// Process hardening: the kernel's per-process logging of memory reads and
// writes, suspends, execute-protection changes and impersonation, chosen by
// `ProcessEtwLoggingFlags`, and the no-remote-images policy for new
// protected-light processes, chosen by `HardeningFlags` bits 0 and 1.
// Callable from any thread; failures are returned and never block a process.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

// `entry_flags` are the process-table flags of the process when the caller
// holds them (a new process not yet in the table); otherwise the table is
// asked.
NTSTATUS HardenProcess(uint64_t process_id, uint32_t logging_flags, std::u16string_view image_name,
                       const uint32_t* entry_flags = nullptr);
NTSTATUS HardenAllProcesses(uint32_t logging_flags);
NTSTATUS HardenProtectedChild(uint8_t protection, uint8_t creator_protection, uint64_t process_id);

}  // namespace windriver
