// The process-creation and exit callback: a creation is sent to the service
// as a synchronous request and waits for its verdict (a block fails the
// creation); the new process then enters the process table with the flags
// the verdict carries. An exit is reported asynchronously and leaves the
// table. Runs on the thread of the creating or exiting process.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_process.h"

namespace windriver {

void OnProcessNotify(uint64_t process_id, kernelemu::CreateNotice* notice);

// The process flags (under kProcessTrustMask) that the service's trust
// flags give: those of a creation verdict's reply and of command 0x28.
uint32_t ProcessFlagsOfTrust(uint32_t trust_flags);

}  // namespace windriver
